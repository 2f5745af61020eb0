#include "ipc/line_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/error.hpp"

namespace zembric::ipc {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLargestReadChunk = std::size_t{1} << 20;

// Decodes the code point at `at`; returns its length, 0 when the bytes there
// are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    out = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    out = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    out = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(i) & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::span<char> LineBuffer::prepare() {
  const auto pending = end_ - begin_;
  const auto chunk = std::clamp(pending, kReadChunk, kLargestReadChunk);
  if (data_.size() - end_ < chunk) {
    // Move the unread bytes to the front before growing.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, pending);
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
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const auto length = decode(text, at, c);
    if (length == 0 || !is_unicode_white_space(c)) return false;
    at += length;
  }
  return true;
}

}  // namespace zembric::ipc
