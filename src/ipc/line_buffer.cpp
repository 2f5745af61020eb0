/*
 * Cuts a byte stream into lines over one string: the bytes from begin_ to end_ are unread, and
 * scanned_ marks how far the search for a line feed has come. A reader calls prepare(), fills part
 * of the span, reports the count through commit(), then calls next_line() until it returns
 * nothing. take_rest() is for the end of the stream.
 */
#include "ipc/line_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::ipc {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLargestReadChunk = std::size_t{1} << 20;

}  // namespace

std::span<char> LineBuffer::prepare() {
  const auto pending = end_ - begin_;
  // Grows with the unread bytes: 100 pending give 8192, 50000 give 50000, 3 MiB give 1 MiB.
  const auto chunk = std::clamp(pending, kReadChunk, kLargestReadChunk);
  if (data_.size() - end_ < chunk) {
    // Move the unread bytes to the front before growing.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, pending);
      // Cannot wrap, as scanned_ is never below begin_; begin_ must still hold its old value here.
      scanned_ -= begin_;
      end_ = pending;
      begin_ = 0;
    }
    if (data_.size() - end_ < chunk) data_.resize(end_ + chunk);
  }
  return {data_.data() + end_, chunk};
}

void LineBuffer::commit(std::size_t count) {
  end_ += count;
}

std::optional<std::string> LineBuffer::next_line() {
  const void* found =
      scanned_ < end_ ? std::memchr(data_.data() + scanned_, '\n', end_ - scanned_) : nullptr;
  if (found == nullptr) {
    // The next call then searches only newly committed bytes.
    scanned_ = end_;
    check_length(end_ - begin_);
    return std::nullopt;
  }
  const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data_.data());
  check_length(newline - begin_);
  return take(newline, 1);
}

std::optional<std::string> LineBuffer::take_rest() {
  if (begin_ == end_) return std::nullopt;
  check_length(end_ - begin_);
  return take(end_, 0);
}

std::string LineBuffer::take(std::size_t end, std::size_t skip) {
  auto line_end = end;
  // With skip 0 no line feed followed, so a final carriage return stays in the text.
  if (skip == 1 && line_end > begin_ && data_[line_end - 1] == '\r') --line_end;
  std::string line(data_.data() + begin_, line_end - begin_);
  begin_ = end + skip;
  scanned_ = begin_;
  if (begin_ == end_) begin_ = scanned_ = end_ = 0;
  return line;
}

void LineBuffer::check_length(std::size_t length) const {
  if (length > max_line_bytes_) {
    throw util::Error(fmt::format("line longer than {} bytes", max_line_bytes_));
  }
}

bool is_blank_line(std::string_view text) {
  return util::is_blank(text);
}

}  // namespace zembric::ipc
