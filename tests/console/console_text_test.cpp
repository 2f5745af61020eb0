#include "console/console_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zembric::console {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string whole;   // strip_terminal_controls
  std::string pieces;  // drop_control_bytes
};

TEST(ConsoleTextTest, ControlsGoAndTextStays) {
  const Case cases[] = {
      {"plain text, line feeds and tabs", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"escape sequence loses its ESC", "\x1b[2Jx", "[2Jx", "[2Jx"},
      {"DEL and bell", "a\x7f\x07z", "az", "az"},
      {"C1 control (U+009B)", "a\xc2\x9bz", "az", "az"},
      {"non-control multi-byte character", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      // A piece that ends inside a character: the whole-text form replaces
      // the lone byte, the piece form passes it on for the next piece.
      {"piece ending inside a character", "caf\xc3", "caf\xef\xbf\xbd", "caf\xc3"},
      {"lone 8-bit CSI byte", "a\x9bz", "a\xef\xbf\xbdz", "a\x9bz"},
      // Bidirectional controls would show the words around them reordered:
      // "exe.gnp" read backwards hides what a name ends in.
      {"right-to-left override", "tool \u202egnp.exe\u202c done", "tool gnp.exe done",
       "tool gnp.exe done"},
      {"every bidirectional control",
       "\u2066x\u2069\u200e\u200f\u061c\u202a\u202b\u202d\u2067\u2068y", "xy", "xy"},
      {"neighbours of the controls stay", "\u200d\u2065\u202f\u061b\u2070",
       "\u200d\u2065\u202f\u061b\u2070", "\u200d\u2065\u202f\u061b\u2070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_terminal_controls(c.raw), c.whole);
    EXPECT_EQ(drop_control_bytes(c.raw), c.pieces);
  }
}

// What a remote party writes into a question's line: no line of its own,
// no reordering of what the terminal shows.
TEST(ConsoleTextTest, OneTerminalLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"read the docs", "read the docs"},
      {"why\nAllow? [o]nce / [s]ession / [d]eny: o\nreal",
       "why Allow? [o]nce / [s]ession / [d]eny: o real"},
      {"a\r\nb", "a b"},
      {"a\u2028b\u2029c", "a b c"},
      {"tool \u202egnp.exe\u202c done", "tool gnp.exe done"},
      {"\u2066x\u2069\u200e\u200f\u061c\u202a\u202b\u202d\u2067\u2068", "x"},
      {"\x1b[1A\ttab kept, caf\xc3\xa9 and \u2026 too",
       "[1A\ttab kept, caf\xc3\xa9 and \u2026 too"},
      {"bad \xe2\x80", "bad \ufffd"},
  };
  for (const auto& [raw, line] : cases) {
    EXPECT_EQ(one_terminal_line(raw), line) << raw;
  }
}

}  // namespace
}  // namespace zembric::console
