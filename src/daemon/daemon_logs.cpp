#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "async/blocking.hpp"
#include "core/paths.hpp"
#include "daemon/daemon_commands.hpp"
#include "log/logging.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::daemon {

std::string read_log_file(const std::filesystem::path& path) {
  return util::with_context(fmt::format("reading {}", path.string()), [&] {
    std::ifstream in(path, std::ios::binary);
    if (!in) util::throw_os_error();
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) util::throw_os_error();
    auto text = std::move(content).str();
    // A folder opens but reads nothing useful; report it like the OS does.
    if (std::filesystem::is_directory(path)) throw util::OsError(EISDIR);
    if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
    return text;
  });
}

async::Task<void> run_daemon_logs() {
  const auto folder = util::with_context("resolving zembric log directory",
                                         [] { return core::resolve_config_dir(); });
  const auto path = folder / std::string(log::kLogFileName);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    throw util::Error(fmt::format(
        "log file not found at {}\nThe daemon must have been started with --background for file "
        "logging to be enabled.",
        path.string()));
  }
  const auto text = co_await async::run_blocking([path] { return read_log_file(path); });
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zembric::daemon
