#pragma once
// Console styling shared by the commands that print to a terminal: a painter
// with the product's fixed palette, the width a painted text shows, and
// rounded panels. Nothing here prints; callers choose the stream.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembric::console {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

inline constexpr Rgb ACCENT_TEAL{45, 212, 191};
inline constexpr Rgb MUTED_SLATE{139, 149, 161};
inline constexpr Rgb HIGHLIGHT_AMBER{245, 197, 24};
inline constexpr Rgb ERROR_RED{248, 113, 113};

// The text wrapped in a 24-bit foreground colour (bold first when asked) and
// a full reset; the plain text when NO_COLOR is set non-empty (read once per
// process) or standard error is not a terminal.
std::string paint_styled(std::string_view text, Rgb colour, bool bold);

// The colour decision of paint_styled for a NO_COLOR value (null: unset)
// and whether standard error is a terminal.
bool colour_allowed(const char* no_color, bool stderr_is_terminal);

// The same with the colour decision made by the caller (tests, or output
// going somewhere other than a terminal).
std::string paint_always(std::string_view text, Rgb colour, bool bold);

// Characters shown: code points counted, escape sequences (ESC up to and
// including the first ASCII letter) not counted.
std::size_t visible_width(std::string_view text);

struct PanelField {
  std::string label;  // plain text; painted by the panel
  std::string value;  // shown as it is
};
struct PanelText {
  std::string line;
};
struct PanelBlank {};
using PanelRow = std::variant<PanelField, PanelText, PanelBlank>;

// The lines of a rounded box around `rows` (rows + 2 lines, no line feeds),
// at least 38 columns wide and as wide as the widest row, with `title` set
// into the top border.
std::vector<std::string> render_panel(std::string_view title, const std::vector<PanelRow>& rows);

}  // namespace zembric::console
