#pragma once
// Lines of a file descriptor (standard input of a stdio MCP server), read in
// 8 KiB chunks with no limit on a line's length. The reads block: callers
// run next_line on the blocking pool, one call at a time.

#include <optional>
#include <string>

namespace zembric::platform {

class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}

  // The next line without "\n" or "\r\n"; a last line without a terminator
  // is still a line; none at the end. Throws on a read error or a line that
  // is not valid UTF-8.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::string buffer_;
  bool at_end_ = false;
};

}  // namespace zembric::platform
