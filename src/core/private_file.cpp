#include "core/private_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/fd_write.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::core {
namespace {

using Descriptor = util::OwnedDescriptor;

std::filesystem::path unique_temporary_name(const std::filesystem::path& target) {
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  return target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) +
                                 "." + util::encode_hex(random) + ".tmp");
}

}  // namespace

std::optional<util::SecureBytes> read_private_file(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    util::throw_os_error();
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) util::throw_os_error();
  // One byte more than the file's size, so that a file that grew meanwhile is
  // noticed and read to its end; the buffers are wiped, never reallocated in place.
  std::size_t capacity = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1;
  util::SecureBytes buffer(capacity);
  std::size_t used = 0;
  while (true) {
    if (used == capacity) {
      util::SecureBytes larger(capacity * 2);
      std::copy_n(buffer.data(), used, larger.data());
      buffer = std::move(larger);
      capacity *= 2;
    }
    const ssize_t n = ::read(file.get(), buffer.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      util::throw_os_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return util::SecureBytes(std::span<const std::uint8_t>(buffer.data(), used));
}

PendingFile::PendingFile(std::filesystem::path target, std::span<const std::uint8_t> content,
                         Flush flush)
    : target_(std::move(target)), temporary_(unique_temporary_name(target_)), flush_(flush) {
  // O_EXCL: never write through a file or link someone placed there.
  Descriptor file(
      ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    pending_ = false;
    util::throw_os_error();
  }
  try {
    // The mode given to open is filtered by the umask; 0600 it must be.
    if (::fchmod(file.get(), 0600) != 0) util::throw_os_error();
    platform::write_all(file.get(),
                        {reinterpret_cast<const char*>(content.data()), content.size()});
    if (flush_ == Flush::to_disk && ::fsync(file.get()) != 0) util::throw_os_error();
    // Closed now, so that a failing close is reported (it can carry a
    // write error).
    if (::close(file.release()) != 0 && errno != EINTR) util::throw_os_error();
  } catch (...) {
    ::unlink(temporary_.c_str());
    pending_ = false;
    throw;
  }
}

PendingFile::~PendingFile() {
  if (pending_) ::unlink(temporary_.c_str());
}

void PendingFile::replace_target() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) util::throw_os_error();
  pending_ = false;
  sync_folder();
}

bool PendingFile::install_if_absent() {
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    pending_ = false;
    sync_folder();
    return true;
  }
  if (errno == EEXIST) return false;  // the destructor removes the temporary file
  if (errno != EINVAL && errno != ENOSYS) util::throw_os_error();
  // File systems without renameat2 flags: link() never replaces either.
  if (::link(temporary_.c_str(), target_.c_str()) != 0) {
    if (errno == EEXIST) return false;
    util::throw_os_error();
  }
  sync_folder();
  return true;  // the destructor removes the temporary name
}

void PendingFile::sync_folder() const {
  // Makes the new name durable. Best effort: the content itself was already
  // flushed, and not every file system lets a folder be synced.
  if (flush_ == Flush::skip) return;
  const int folder = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

FileLock::FileLock(const std::filesystem::path& lock_path)
    : file_(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (!file_) util::throw_os_error();
  while (::flock(file_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) util::throw_os_error();
  }
}

}  // namespace zembric::core
