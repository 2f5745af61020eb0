#pragma once
// What a file's status says of its contents: what is read of a file is kept
// while its status stays as it was.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace zembric::agent_reach {

struct FileStatus {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  mode_t mode = 0;

  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

enum class Links { followed, not_followed };

// The status of `path` now; not `present` when it cannot be taken.
inline FileStatus file_status(const std::filesystem::path& path, Links links) {
  struct stat info {};
  const int taken =
      links == Links::followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (taken != 0) return {};
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {true,        info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim),
          info.st_mode};
}

}  // namespace zembric::agent_reach
