#include "ipc/line_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zembric::ipc {
namespace {

// Feeds the bytes in pieces of `piece` and collects every line.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t piece,
                                  std::size_t limit = kMaxLineBytes) {
  LineBuffer buffer(limit);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto room = buffer.prepare();
    const auto count = std::min({piece, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, count);
    buffer.commit(count);
    at += count;
    while (auto line = buffer.next_line()) lines.push_back(*line);
  }
  if (auto rest = buffer.take_rest()) lines.push_back(*rest);
  return lines;
}

TEST(LineBufferTest, SplitsLinesWhateverTheReadSizes) {
  const std::string bytes = "a\r\nbb\n\ncc\r\r\n" + std::string(20000, 'x') + "\nlast";
  const std::vector<std::string> expected = {"a",   "bb", "", "cc\r", std::string(20000, 'x'),
                                             "last"};
  for (std::size_t piece : {1, 2, 3, 7, 8192, 100000}) {
    EXPECT_EQ(lines_of(bytes, piece), expected) << "pieces of " << piece;
  }
}

TEST(LineBufferTest, RefusesALineLongerThanTheLimitBeforeItEnds) {
  EXPECT_EQ(lines_of(std::string(16, 'x') + "\n", 3, 16).front().size(), 16u);
  try {
    lines_of(std::string(17, 'x'), 3, 16);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "line longer than 16 bytes");
  }
}

TEST(LineTextTest, Blankness) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t\r\x0B\x0C\xC2\x85\xC2\xA0\xE2\x80\x83\xE2\x80\xA8\xE3\x80\x80"));
  EXPECT_FALSE(is_blank_line(" x "));
  EXPECT_FALSE(is_blank_line("\xE2\x80\x8B"));  // zero-width space is no white space
}

}  // namespace
}  // namespace zembric::ipc
