#include "platform/resolved_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolved_by_kernel(const fs::path& absolute) {
  fs::path existing = absolute;
  // The names past the existing part, last first.
  std::vector<fs::path> past;
  for (;;) {
    const int fd = ::open(existing.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      char named[PATH_MAX];
      const auto link = "/proc/self/fd/" + std::to_string(fd);
      const auto length = ::readlink(link.c_str(), named, sizeof named);
      ::close(fd);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof named || named[0] != '/') {
        return std::nullopt;
      }
      fs::path resolved(std::string(named, static_cast<std::size_t>(length)));
      if (past.empty()) return resolved;
      for (auto name = past.rbegin(); name != past.rend(); ++name) resolved /= *name;
      return resolved.lexically_normal();
    }
    // A part that is not there, or a file named as a folder, ends the
    // existing part as weakly_canonical finds it; any other failure is its
    // to report.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    auto parent = existing.parent_path();
    if (parent == existing) return std::nullopt;
    past.push_back(existing.filename());
    existing = std::move(parent);
  }
}

}  // namespace

fs::path weakly_canonical(const fs::path& path, std::error_code& error) {
  // A relative path, or "..", would be resolved against the folders the
  // links lead to, not lexically.
  if (path.is_absolute() && path == path.lexically_normal()) {
    if (auto resolved = resolved_by_kernel(path)) {
      error.clear();
      return std::move(*resolved);
    }
  }
  return fs::weakly_canonical(path, error);
}

}  // namespace zembric::platform
