#include "runner/tool_durations.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/paths.hpp"
#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

std::filesystem::path tool_durations_path(const std::filesystem::path& product_dir,
                                          const util::Uuid& delegation_id) {
  return product_dir / fmt::format("tools-{}.tmp", delegation_id.to_string());
}

std::vector<std::uint64_t> parse_tool_durations(std::string_view text) {
  std::vector<std::uint64_t> durations;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = util::trim_white_space(line);
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty() || line.front() < '0' || line.front() > '9') continue;
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error == std::errc() && rest == line.data() + line.size()) durations.push_back(value);
  }
  return durations;
}

std::vector<std::uint64_t> take_tool_durations(const util::Uuid& delegation_id) {
  const std::string task_id = delegation_id.to_string();
  std::filesystem::path path;
  try {
    path = tool_durations_path(core::resolve_config_dir(), delegation_id);
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "cannot resolve zembric dir \u2014 skipping tool durations",
              {"task_id", task_id}, {"error", util::error_chain_text(std::current_exception())});
    return {};
  }
  std::error_code exists_error;
  if (!std::filesystem::exists(path, exists_error) && !exists_error) return {};
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) util::throw_os_error();
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) util::throw_os_error();
    text = std::move(content).str();
    if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "failed to read tool durations file", {"task_id", task_id},
              {"error", util::error_chain_text(std::current_exception())});
    return {};
  }
  std::error_code remove_error;
  std::filesystem::remove(path, remove_error);
  if (remove_error) {
    ZLOG_WARN(kRunnerLogTarget, "failed to delete tool durations file", {"task_id", task_id},
              {"error", remove_error.message()});
  }
  return parse_tool_durations(text);
}

}  // namespace zembric::runner
