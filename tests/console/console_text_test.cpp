#include "console/console_text.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_terminal_controls(c.raw), c.whole);
    EXPECT_EQ(drop_control_bytes(c.raw), c.pieces);
  }
}

}  // namespace
}  // namespace zembric::console
