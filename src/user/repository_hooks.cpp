#include "user/repository_hooks.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"

namespace zembric::user {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// git reads nothing of the daemon's own choosing: these would point it at
// another repository than the folder's.
constexpr const char* kGitLocation[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CONFIG",
                                        "GIT_CONFIG_GLOBAL"};

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The one line git printed, when it succeeded.
async::Task<std::optional<std::string>> git_line(fs::path folder, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.working_folder = std::move(folder);
  spec.stdin_mode = platform::ChildStdio::null;
  spec.stderr_mode = platform::ChildStdio::null;
  for (const auto* name : kGitLocation) spec.environment.changes[name] = std::nullopt;
  spec.environment.changes["GIT_OPTIONAL_LOCKS"] = "0";
  spec.environment.changes["GIT_TERMINAL_PROMPT"] = "0";
  platform::ChildRun run;
  try {
    auto child = platform::ChildProcess::spawn(co_await async::asio::this_coro::executor, spec);
    run = co_await platform::run_child(child, {}, {.max_bytes = 64 * 1024}, {}, 30s);
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (...) {
    // No git here (or none that runs): nothing it would run either.
    co_return std::nullopt;
  }
  if (run.timed_out || !run.status.success() || run.out.truncated()) co_return std::nullopt;
  auto line = run.out.head;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line.find('\n') != std::string::npos) co_return std::nullopt;
  co_return line;
}

}  // namespace

bool in_or_making_repository_internals(const fs::path& target) {
  const auto internals = [](const fs::path& folder) {
    return entry_exists(folder / "HEAD") &&
           (is_folder(folder / "objects") || is_folder(folder / "refs"));
  };
  for (auto folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (internals(folder)) return true;
    if (folder == folder.parent_path()) break;
  }
  // What the write adds: a HEAD beside objects/ or refs/ makes a repository
  // of its folder, and a configuration written before its HEAD is waiting
  // for one.
  const auto folder = target.parent_path();
  const auto name = lower(target.filename().string());
  const bool objects_or_refs = is_folder(folder / "objects") || is_folder(folder / "refs");
  if (name == "head") return objects_or_refs;
  if (name == "config") return objects_or_refs || entry_exists(folder / "HEAD");
  return false;
}

async::Task<std::optional<fs::path>> git_hooks_folder(fs::path folder) {
  // Inside a repository git says where its hooks are, a relative
  // `core.hooksPath` resolved as the hooks run; outside one only an absolute
  // one of the user's or the system's configuration applies.
  auto hooks = co_await git_line(folder, {"rev-parse", "--git-path", "hooks"});
  if (!hooks) {
    hooks = co_await git_line(folder, {"config", "--path", "--get", "core.hooksPath"});
    if (hooks && !fs::path(*hooks).is_absolute()) hooks.reset();
  }
  if (!hooks) co_return std::nullopt;
  co_return (folder / *hooks).lexically_normal();
}

}  // namespace zembric::user
