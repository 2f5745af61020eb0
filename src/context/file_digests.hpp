#pragma once
// The SHA-256 of files that are checked again and again (the scripts that
// trusted commands name, before every turn and every hook run): a file whose
// status (device, inode, size, modification and change times) is what it was
// when it was last hashed is not read again. Any write moves the change
// time, even one whose modification time is put back afterwards.
//
// The file system stamps times by a coarse clock, so a file rewritten within
// the tick in which it was read could keep its status: one whose status had
// not settled when it was read (util/file_status.hpp) is read again next
// time.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/file_status.hpp"

namespace zembric::context {

class FileDigests {
 public:
  // All the bytes of the open file; nothing when they cannot be read.
  using Reader = std::function<std::optional<std::string>(int descriptor)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::optional<std::string> read_descriptor(int descriptor);

  explicit FileDigests(Reader read = &read_descriptor, Clock now = &std::chrono::system_clock::now);

  // Lower-case hex SHA-256 of the regular file at `path` (links followed);
  // nothing when no regular file can be read there.
  std::optional<std::string> sha256(const std::filesystem::path& path);

 private:
  struct Known {
    util::FileStatus status;
    std::string digest;
  };

  Reader read_;
  Clock now_;
  std::mutex mutex_;
  std::map<std::string, Known> known_;
};

// This process's own.
FileDigests& shared_file_digests();

}  // namespace zembric::context
