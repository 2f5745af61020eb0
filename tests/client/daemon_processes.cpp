#include "daemon_processes.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "async/runtime.hpp"
#include "ipc/client.hpp"
#include "support/temp_home.hpp"

namespace zembric::client {
namespace {

// A process may end between the listing and the read, which then fails with
// "No such process": its files read as empty, as a zombie's do.
std::string read_all(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

bool has_entry(const std::string& nul_separated, const std::string& entry) {
  return (std::string(1, '\0') + nul_separated).find(std::string(1, '\0') + entry + '\0') !=
         std::string::npos;
}

// The running processes with `home` as their HOME whose command line holds
// `part` (NUL-separated words).
std::vector<pid_t> processes_with_home(const std::filesystem::path& home, const std::string& part) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = std::string(1, '\0') + read_all(entry.path() / "cmdline");
    if (cmdline.find(part) == std::string::npos) continue;
    // A zombie has an empty environment: it no longer runs.
    if (!has_entry(read_all(entry.path() / "environ"), "HOME=" + home.string())) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

std::vector<pid_t> user_daemons_with_home(const std::filesystem::path& home) {
  return processes_with_home(home, std::string("\0--mode\0user\0", 13));
}

std::vector<pid_t> chats_with_home(const std::filesystem::path& home) {
  return processes_with_home(home, std::string("\0chat\0", 6));
}

std::vector<pid_t> wait_for_user_daemon_count(const std::filesystem::path& home,
                                              std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto found = user_daemons_with_home(home);
    if (found.size() == count || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void stop_user_daemons(const std::filesystem::path& home, const std::string& socket) {
  if (user_daemons_with_home(home).empty()) return;
  async::Runtime client;
  client.block_on([&]() -> async::Task<void> {
    try {
      co_await ipc::call_daemon_ipc(socket, ipc::ServingMode::user, "shutdown", nullptr);
    } catch (const std::exception&) {
      // Gone already, or gone before it answered.
    }
  });
  for (const auto pid : wait_for_user_daemon_count(home, 0)) ::kill(pid, SIGKILL);
}

std::string user_daemon_log(const std::filesystem::path& product_dir) {
  const auto log = product_dir / "zembric-daemon.log";
  std::error_code ec;
  return std::filesystem::exists(log, ec) ? test::read_file(log) : std::string();
}

}  // namespace zembric::client
