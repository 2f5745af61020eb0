#include "context/file_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/context_bundle.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;

// A bound on what is remembered; past it, all is forgotten and learnt anew.
constexpr std::size_t kKeptFiles = 4096;

}  // namespace

std::optional<std::string> FileDigests::read_descriptor(int descriptor) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

FileDigests::FileDigests(Reader read, Clock now) : read_(std::move(read)), now_(std::move(now)) {}

std::optional<std::string> FileDigests::sha256(const fs::path& path) {
  const auto key = path.string();
  const auto forget = [&] {
    std::lock_guard lock(mutex_);
    known_.erase(key);
  };
  struct stat status {};
  if (::stat(key.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    forget();
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(key);
    if (found != known_.end() && found->second.status == util::file_status_of(status)) {
      return found->second.digest;
    }
  }
  // The status kept is the one of the file the bytes came from. Not
  // blocking: a FIFO put there must not hold the check.
  const util::OwnedDescriptor file(
      ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    forget();
    return std::nullopt;
  }
  const auto read_at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  const auto bytes = read_(file.get());
  if (!bytes) {
    forget();
    return std::nullopt;
  }
  auto digest = protocol::sha256_hex(*bytes);
  const auto kept = util::file_status_of(status);
  std::lock_guard lock(mutex_);
  if (!kept.settled_at(read_at)) {
    known_.erase(key);
  } else {
    if (known_.size() >= kKeptFiles && !known_.contains(key)) known_.clear();
    known_.insert_or_assign(key, Known{kept, digest});
  }
  return digest;
}

FileDigests& shared_file_digests() {
  // Never destroyed: trust checks may run on any thread until the end.
  static auto* digests = new FileDigests();
  return *digests;
}

}  // namespace zembric::context
