#pragma once
// Line framing of the local IPC, shared by server and client: a line ends at
// a line feed, a carriage return just before it goes with it, and the bytes
// after the last line feed count as a line at the end of the stream. A line
// may not grow past a limit, so a peer cannot make the reader hold unbounded
// memory.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembric::ipc {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line_bytes = kMaxLineBytes)
      : max_line_bytes_(max_line_bytes) {}

  // Room for the next read: 8192 bytes, more while a long line keeps growing.
  std::span<char> prepare();
  // The first `count` bytes of the last prepare() now hold data.
  void commit(std::size_t count);

  // The next whole line without its ending, or nothing until more bytes
  // arrive. Throws util::Error once the pending line is longer than the limit.
  std::optional<std::string> next_line();
  // At the end of the stream: the unterminated last line, if any bytes remain.
  std::optional<std::string> take_rest();

 private:
  std::string take(std::size_t end, std::size_t skip);
  void check_length(std::size_t length) const;

  std::size_t max_line_bytes_;
  std::string data_;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // bytes after this are unused room
};

// True when the text holds nothing but white space (any Unicode white space).
// Expects valid UTF-8.
bool is_blank_line(std::string_view text);

}  // namespace zembric::ipc
