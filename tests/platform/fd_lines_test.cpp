// Lines of a descriptor under a longest length: a longer line is reported
// once, its bytes are dropped however they arrive, and the line after it
// reads whole.

#include "platform/fd_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembric::platform {
namespace {

// What the reader gives for `pieces` fed one by one: each line, or "!" for a
// line reported too long.
std::vector<std::string> read_all(const std::vector<std::string>& pieces, std::size_t limit) {
  FdLines lines(-1, limit);
  std::vector<std::string> out;
  const auto drain = [&] {
    for (;;) {
      try {
        auto line = lines.buffered_line();
        if (!line) return;
        out.push_back(*line);
      } catch (const LineTooLong&) {
        out.emplace_back("!");
      }
    }
  };
  for (const auto& piece : pieces) {
    lines.append(piece);
    drain();
  }
  lines.mark_end();
  drain();
  return out;
}

TEST(FdLinesTest, ALineLongerThanTheLimitIsReportedOnceAndTheNextReadsWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"at the limit", {"12345678\nok\n"}, {"12345678", "ok"}},
      {"over it in one piece", {"123456789\nok\n"}, {"!", "ok"}},
      {"over it across pieces", {"12345", "6789", "abcdef", "gh\nok\n"}, {"!", "ok"}},
      {"its end in a later piece", {"123456789", "\n", "ok"}, {"!", "ok"}},
      {"unterminated at the end", {"ok\n", "123456789abc"}, {"ok", "!"}},
      {"two in a row", {"123456789\n", "abcdefghi\nok\n"}, {"!", "!", "ok"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.pieces, 8), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zembric::platform
