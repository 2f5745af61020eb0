#include "support/told_process.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zembric::test {

namespace {

namespace fs = std::filesystem;

std::string pid_namespace_of(const std::string& process) {
  std::error_code error;
  return fs::read_symlink("/proc/" + process + "/ns/pid", error).string();
}

// The last id of a process's "NSpid:" line: its id in its own namespace.
std::string innermost_id(const fs::path& folder) {
  std::ifstream status(folder / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    return line.substr(line.find_last_of(" \t") + 1);
  }
  return {};
}

bool running(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::optional<pid_t> told_process(const std::string& told) {
  std::istringstream words(told);
  std::string id;
  std::string pid_namespace;
  if (!(words >> id >> pid_namespace)) return std::nullopt;
  if (pid_namespace == pid_namespace_of("self")) {
    const auto pid = static_cast<pid_t>(std::stoi(id));
    if (pid > 0 && running(pid)) return pid;
    return std::nullopt;
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid_namespace_of(name) == pid_namespace && innermost_id(entry.path()) == id) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

}  // namespace zembric::test
