#include "platform/fd_lines.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::platform {
namespace {

constexpr std::size_t kChunk = 8192;

std::string checked(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!util::is_valid_utf8(line)) throw util::Error("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

LineTooLong::LineTooLong(std::size_t limit)
    : util::Error(fmt::format("line longer than {} bytes", limit)) {}

std::optional<std::string> FdLines::buffered_line() {
  if (skipping_) {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) {
      buffer_.clear();
      scanned_ = 0;
      if (at_end_) skipping_ = false;
      return std::nullopt;
    }
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    skipping_ = false;
  }
  if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
    if (end > max_line_bytes_) {
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      throw LineTooLong(max_line_bytes_);
    }
    auto line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    return checked(std::move(line));
  }
  if (buffer_.size() > max_line_bytes_) {
    buffer_.clear();
    scanned_ = 0;
    skipping_ = !at_end_;
    throw LineTooLong(max_line_bytes_);
  }
  scanned_ = buffer_.size();
  if (!at_end_ || buffer_.empty()) return std::nullopt;
  scanned_ = 0;
  return checked(std::exchange(buffer_, {}));
}

std::optional<std::string> FdLines::next_line() {
  for (;;) {
    if (auto line = buffered_line()) return line;
    if (at_end_) return std::nullopt;
    char chunk[kChunk];
    const auto got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      util::throw_os_error();
    }
    if (got == 0) {
      mark_end();
    } else {
      append(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
  }
}

}  // namespace zembric::platform
