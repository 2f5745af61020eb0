#pragma once
// A file without a name that a started child writes one of its streams to,
// so that what it said can be read back should it end before it was meant
// to. Nothing is left on disk: the file goes with its last descriptor.

#include <cstddef>
#include <string>

namespace zembric::platform {

class StreamCaptureFile {
 public:
  // Throws util::OsError when no such file can be made.
  StreamCaptureFile();
  ~StreamCaptureFile();
  StreamCaptureFile(const StreamCaptureFile&) = delete;
  StreamCaptureFile& operator=(const StreamCaptureFile&) = delete;

  // Close-on-exec here; a child that gets it through its spawn keeps a copy.
  int descriptor() const noexcept { return descriptor_; }

  // What was written so far, at most `limit` bytes from the start; empty
  // when it cannot be read.
  std::string text(std::size_t limit) const;

 private:
  int descriptor_ = -1;
};

}  // namespace zembric::platform
