#include "log/sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"

namespace zembric::log {

void StreamSink::write_line(std::string_view line) {
  ::flockfile(stream_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
  ::funlockfile(stream_);
}

void StreamSink::shutdown() {
  std::fflush(stream_);
}

AppendFileSink::AppendFileSink(const std::filesystem::path& path) {
  util::with_context(fmt::format("opening log file {}", path.string()), [&] {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) util::throw_os_error();
  });
}

AppendFileSink::~AppendFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendFileSink::write_line(std::string_view line) {
  while (!line.empty()) {
    const auto written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace zembric::log
