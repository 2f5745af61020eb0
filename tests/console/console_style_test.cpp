/*
 * Checks how styled terminal output is built and measured. Painting wraps text in escape
 * sequences, visible_width must ignore those sequences, and render_panel has to give every row the
 * same visible width.
 */
#include "console/console_style.hpp"

#include <gtest/gtest.h>

namespace zembric::console {
namespace {

TEST(ConsoleStyle, PaintPutsBoldBeforeTheColourAndResetsAtTheEnd) {
  EXPECT_EQ(paint_always("hi", ACCENT_TEAL, true), "\x1b[1m\x1b[38;2;45;212;191mhi\x1b[0m");
  EXPECT_EQ(paint_always("", MUTED_SLATE, false), "\x1b[38;2;139;149;161m\x1b[0m");
  // Tests run without a terminal on standard error: plain text.
  EXPECT_EQ(paint_styled("hi", ACCENT_TEAL, true), "hi");
}

// An empty NO_COLOR counts as unset, while any other value turns colour off, even "0".
TEST(ConsoleStyle, ColourNeedsATerminalAndNoNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true, true}, {"", true, true},        {"1", true, false},
      {"0", true, false},    {nullptr, false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_allowed(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "<unset>") << " " << c.terminal;
  }
}

// Each code point counts as one column, also for wide characters such as 日, and an escape sequence
// cut off before its end adds nothing.
TEST(ConsoleStyle, VisibleWidthSkipsEscapesAndCountsCodePoints) {
  EXPECT_EQ(visible_width(paint_always("héllo", ERROR_RED, true)), 5u);
  EXPECT_EQ(visible_width("╭─ 日本"), 5u);
  EXPECT_EQ(visible_width("ab\x1b[38;2"), 2u);
}

// Values line up two spaces after the longest label. A row adds four columns to its text, so 50
// characters give 54.
TEST(ConsoleStyle, PanelIsAtLeast38ColumnsAndWidensForLongRows) {
  const auto lines = render_panel(
      "T", {PanelField{"id", "7"}, PanelBlank{}, PanelField{"long", "x"}, PanelText{"free"}});
  const std::vector<std::string> expected{
      "╭─ T ────────────────────────────────╮", "│  id    7                           │",
      "│                                    │", "│  long  x                           │",
      "│  free                              │", "╰────────────────────────────────────╯"};
  EXPECT_EQ(lines, expected);
  const auto wide = render_panel("Title", {PanelText{std::string(50, 'w')}});
  for (const auto& line : wide) EXPECT_EQ(visible_width(line), 54u) << line;
}

}  // namespace
}  // namespace zembric::console
