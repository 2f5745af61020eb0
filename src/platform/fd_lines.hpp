#pragma once
// Lines of a file descriptor (standard input of a stdio MCP server), read in
// 8 KiB chunks with no limit on a line's length. The reads block: callers
// run next_line on the blocking pool, one call at a time. A caller that reads
// the descriptor itself (waiting for it on the I/O thread) feeds the bytes in
// with append and mark_end, and takes lines with buffered_line.

#include <optional>
#include <string>
#include <string_view>

namespace zembric::platform {

class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}

  // The next line without "\n" or "\r\n"; a last line without a terminator
  // is still a line; none at the end. Throws on a read error or a line that
  // is not valid UTF-8.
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
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool at_end_ = false;
};

}  // namespace zembric::platform
