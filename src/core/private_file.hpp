#pragma once
// Files that hold secrets or shared state in the product folder: read whole,
// written under a temporary name (mode 0600, flushed to disk unless it lives
// only for one task) and then installed in one step, and advisory locks for
// load–change–save cycles that several processes share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "util/owned_descriptor.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::core {

// The whole content of a file, or nothing when it does not exist. The buffer
// wipes itself. Throws util::OsError for any other failure (a folder in the
// way gives "Is a directory (os error 21)").
std::optional<util::SecureBytes> read_private_file(const std::filesystem::path& path);

// New content for `target`, held in a temporary file beside it whose name is
// unique to this process and call (so concurrent writers never share one).
// The temporary file is removed again unless it was installed.
class PendingFile {
 public:
  // Whether the content and the new name are flushed to disk. A file that
  // lives only as long as one task (a copy or a config made again for each
  // run) skips it: a crash takes the task along with it, and a flush costs
  // milliseconds, far more on a busy disk, while the user waits.
  enum class Flush { to_disk, skip };

  // Creates the temporary file (mode 0600), writes `content` and, unless told
  // to skip it, flushes it to disk. Throws util::OsError; nothing is left
  // behind then.
  PendingFile(std::filesystem::path target, std::span<const std::uint8_t> content,
              Flush flush = Flush::to_disk);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Renames the temporary file over the target, replacing what is there.
  // Readers see the old or the new content, never a mix. Throws util::OsError.
  void replace_target();

  // Installs the temporary file under the target name only when nothing is
  // there. Returns false, and removes the temporary file, when the name is
  // taken. Throws util::OsError for other failures.
  bool install_if_absent();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  void sync_folder() const;

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  Flush flush_;
  bool pending_ = true;
};

// An exclusive advisory lock (flock) on a lock file, created 0600 when
// missing, held until the object goes. Waits while another process holds it:
// from a coroutine, take it through async::run_blocking.
class FileLock {
 public:
  // Throws util::OsError when the lock file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& lock_path);

 private:
  // Closing the descriptor releases the lock.
  util::OwnedDescriptor file_;
};

}  // namespace zembric::core
