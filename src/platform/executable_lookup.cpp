#include "platform/executable_lookup.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "util/utf8.hpp"

extern char** environ;

namespace zembric::platform {
namespace {

std::optional<std::string> non_empty_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Runs `program args...` with no input and returns its standard output when
// it exits with status 0.
std::optional<std::string> run_for_output(const std::filesystem::path& program,
                                          std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program_text = program.string();
  std::vector<char*> argv{program_text.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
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
  const auto output = run_for_output(*npm, {"config", "get", "prefix"});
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
