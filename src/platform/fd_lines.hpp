#pragma once
// Lines of a file descriptor (standard input of a stdio MCP server), read in
// 8 KiB chunks. The reads block: callers run next_line on the blocking pool,
// one call at a time. A caller that reads the descriptor itself (waiting for
// it on the I/O thread) feeds the bytes in with append and mark_end, and
// takes lines with buffered_line.
//
// A line may be given a longest length: a longer one is not kept. The reader
// reports it once (LineTooLong), drops its bytes as they come up to the end
// of that line, and then goes on with the next line, so a peer cannot make it
// hold unbounded memory and the stream stays usable.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zembric::platform {

class LineTooLong : public util::Error {
 public:
  explicit LineTooLong(std::size_t limit);
};

class FdLines {
 public:
  explicit FdLines(int fd, std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max())
      : fd_(fd), max_line_bytes_(max_line_bytes) {}

  // The next line without "\n" or "\r\n"; a last line without a terminator
  // is still a line; none at the end. Throws on a read error or a line that
  // is not valid UTF-8, and LineTooLong (once per line) for a line past the
  // limit; the next call goes on after that line.
  std::optional<std::string> next_line();

  // The next whole line already read (or the unterminated rest once at the
  // end), else none: then more bytes are needed unless at_end. Throws like
  // next_line.
  std::optional<std::string> buffered_line();
  void append(std::string_view bytes) { buffer_.append(bytes); }
  void mark_end() { at_end_ = true; }
  bool at_end() const { return at_end_; }

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  // Inside a line that was too long: its bytes are dropped up to its end.
  bool skipping_ = false;
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool at_end_ = false;
};

}  // namespace zembric::platform
