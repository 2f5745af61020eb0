#pragma once
// What a file's status says of its contents: what was read of a file stands
// while its status (identity, size, mode and times) stays as it was, once
// that status had settled when it was read.
//
// The file system stamps times by a coarse clock: a file written again
// within the tick in which it was read can keep its status whole, times
// included. So an equal status is trusted only when the times it holds lay
// far enough behind the moment of the reading that any later write moves
// one of them; until then what was read is read again.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>

namespace zembric::util {

// The coarsest tick of the file systems' clocks (FAT stamps modification
// times to two seconds); a finer file system settles sooner than assumed,
// never later.
inline constexpr std::int64_t kTimestampBlurSeconds = 2;

inline std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Whether a status whose times are `modified` and `changed` (nanoseconds)
// had settled when what goes with it was read at `read_at`: any later write
// moves one of them. By whole seconds, as the coarsest clock counts.
inline bool status_settled(std::int64_t read_at, std::int64_t modified, std::int64_t changed) {
  const auto seconds = [](std::int64_t ns) { return ns / 1'000'000'000; };
  return seconds(read_at) - seconds(modified) >= kTimestampBlurSeconds &&
         seconds(read_at) - seconds(changed) >= kTimestampBlurSeconds;
}
inline bool status_settled(const timespec& read_at, const timespec& modified,
                           const timespec& changed) {
  return status_settled(nanoseconds_of(read_at), nanoseconds_of(modified), nanoseconds_of(changed));
}

struct FileStatus {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  mode_t mode = 0;
  nlink_t links = 0;

  friend bool operator==(const FileStatus&, const FileStatus&) = default;

  // Whether what was read with this status at `read_at` (nanoseconds since
  // the epoch) stands while the status does.
  bool settled_at(std::int64_t read_at) const {
    return status_settled(read_at, modified_ns, changed_ns);
  }
  bool settled_at(const timespec& read_at) const { return settled_at(nanoseconds_of(read_at)); }
};

inline FileStatus file_status_of(const struct stat& info) {
  return {true,
          info.st_dev,
          info.st_ino,
          info.st_size,
          nanoseconds_of(info.st_mtim),
          nanoseconds_of(info.st_ctim),
          info.st_mode,
          info.st_nlink};
}

enum class Links { followed, not_followed };

// The status of `path` now; not `present` when it cannot be taken.
inline FileStatus file_status(const std::filesystem::path& path, Links links) {
  struct stat info {};
  const int taken =
      links == Links::followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (taken != 0) return {};
  return file_status_of(info);
}

// The time of the file system's clock, to stamp a reading with.
inline std::int64_t file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds_of(now);
}

}  // namespace zembric::util
