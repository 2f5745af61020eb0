#include "support/inheritable_descriptors.hpp"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

namespace zembric::test {
namespace {

void for_each_socket(const std::function<void(int, const std::string&)>& visit) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:")) continue;
    found.emplace_back(std::stoi(entry.path().filename().string()), target);
  }
  // Visited once the folder is closed: its own descriptor is no socket, but
  // a visitor may open one.
  for (const auto& [fd, target] : found) visit(fd, target);
}

}  // namespace

std::vector<std::string> inheritable_sockets() {
  std::vector<std::string> out;
  for_each_socket([&](int fd, const std::string& target) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      out.push_back(std::to_string(fd) + " -> " + target);
    }
  });
  return out;
}

int open_sockets() {
  int count = 0;
  for_each_socket([&](int, const std::string&) { ++count; });
  return count;
}

std::vector<std::string> descriptors_above_stderr(const std::string& listing) {
  static const std::regex entry(R"((\d+) -> (.*))");
  static const std::regex own_listing(R"(/proc/\d+/fd)");
  std::vector<std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (!std::regex_search(line, found, entry)) continue;
    if (std::stoi(found[1]) <= 2 || std::regex_match(found[2].str(), own_listing)) continue;
    out.push_back(found[1].str() + " -> " + found[2].str());
  }
  return out;
}

}  // namespace zembric::test
