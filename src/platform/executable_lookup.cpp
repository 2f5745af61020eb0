#include "platform/executable_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/program_output.hpp"
#include "util/utf8.hpp"

namespace zembric::platform {
namespace {

std::optional<std::string> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> find_executable_in_dir(const std::filesystem::path& folder,
                                                            std::string_view name) {
  std::filesystem::path candidate = folder / std::string(name);
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::nullopt;
  }
  return candidate;
}

std::optional<std::filesystem::path> search_path_for_cli(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      if (auto hit = find_executable_in_dir(std::filesystem::path(entry), name)) return hit;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> read_npmrc_prefix() {
  const auto home = non_empty_variable("HOME");
  if (!home) return std::nullopt;
  std::ifstream file(std::filesystem::path(*home) / ".npmrc", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string_view line = util::trim_ascii(raw);
    if (line.size() < 6 || !line.starts_with("prefix")) continue;
    std::string_view value = line.substr(6);
    while (!value.empty() && (value.front() == '=' || value.front() == ' ')) value.remove_prefix(1);
    value = util::trim_ascii(value);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::filesystem::path(std::string(value));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> query_npm_prefix() {
  const auto npm = search_path_for_cli("npm");
  if (!npm) return std::nullopt;
  OutputRun run;
  run.program = *npm;
  run.args = {"config", "get", "prefix"};
  const auto output = program_output(std::move(run));
  if (!output) return std::nullopt;
  const std::string text = util::decode_utf8_lossy(*output);
  const std::string_view value = util::trim_ascii(text);
  if (value.empty() || value == "undefined" || value == "null") return std::nullopt;
  return std::filesystem::path(std::string(value));
}

std::optional<std::filesystem::path> compute_npm_global_prefix() {
  if (auto configured = non_empty_variable("NPM_CONFIG_PREFIX")) {
    return std::filesystem::path(*configured);
  }
  if (auto from_file = read_npmrc_prefix()) return from_file;
  return query_npm_prefix();
}

std::optional<std::filesystem::path> npm_global_prefix() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> prefix;
  std::call_once(once, [] { prefix = compute_npm_global_prefix(); });
  return prefix;
}

std::optional<std::filesystem::path> locate_cli_binary(std::string_view name) {
  if (auto on_path = search_path_for_cli(name)) return on_path;
  if (const auto prefix = npm_global_prefix()) return find_executable_in_dir(*prefix / "bin", name);
  return std::nullopt;
}

}  // namespace zembric::platform
