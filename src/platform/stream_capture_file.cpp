#include "platform/stream_capture_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/error.hpp"

namespace zembric::platform {

StreamCaptureFile::StreamCaptureFile() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  auto name = (folder / "zembric-output-XXXXXX").string();
  descriptor_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor_ < 0) util::throw_os_error();
  ::unlink(name.c_str());
}

StreamCaptureFile::~StreamCaptureFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string StreamCaptureFile::text(std::size_t limit) const {
  std::string out(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const auto got =
        ::pread(descriptor_, out.data() + filled, limit - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

}  // namespace zembric::platform
