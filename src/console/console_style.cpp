#include "console/console_style.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace zembric::console {
namespace {

// NO_COLOR is read once per process; whether standard error is a terminal
// is asked on every call.
const char* no_color_value() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const char* set = std::getenv("NO_COLOR");
    if (set == nullptr) return std::nullopt;
    return std::string(set);
  }();
  return value ? value->c_str() : nullptr;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

std::string paint_always(std::string_view text, Rgb colour, bool bold) {
  std::string out;
  if (bold) out += "\x1b[1m";
  out += fmt::format("\x1b[38;2;{};{};{}m", colour.red, colour.green, colour.blue);
  out += text;
  out += "\x1b[0m";
  return out;
}

bool colour_allowed(const char* no_color, bool stderr_is_terminal) {
  const bool switched_off = no_color != nullptr && *no_color != '\0';
  return !switched_off && stderr_is_terminal;
}

std::string paint_styled(std::string_view text, Rgb colour, bool bold) {
  if (!colour_allowed(no_color_value(), ::isatty(STDERR_FILENO) == 1)) return std::string(text);
  return paint_always(text, colour, bold);
}

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  bool in_escape = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = false;
      continue;
    }
    if (byte == 0x1b) {
      in_escape = true;
      continue;
    }
    if (!util::is_continuation_byte(c)) ++width;
  }
  return width;
}

std::vector<std::string> render_panel(std::string_view title, const std::vector<PanelRow>& rows) {
  std::size_t label_width = 0;
  for (const auto& row : rows) {
    if (const auto* field = std::get_if<PanelField>(&row)) {
      label_width = std::max(label_width, util::count_code_points(field->label));
    }
  }
  const auto row_width = [&](const PanelRow& row) -> std::size_t {
    if (const auto* field = std::get_if<PanelField>(&row)) {
      return label_width + visible_width(field->value) + 4;
    }
    if (const auto* text = std::get_if<PanelText>(&row)) return visible_width(text->line) + 2;
    return 0;
  };
  const std::size_t title_chars = util::count_code_points(title);
  std::size_t inner = std::max<std::size_t>(36, title_chars + 3);
  for (const auto& row : rows) inner = std::max(inner, row_width(row));

  std::vector<std::string> lines;
  lines.reserve(rows.size() + 2);
  lines.push_back(paint_styled("╭─", MUTED_SLATE, false) + " " +
                  paint_styled(title, ACCENT_TEAL, true) + " " +
                  paint_styled(repeated("─", inner - (title_chars + 3)), MUTED_SLATE, false) +
                  paint_styled("╮", MUTED_SLATE, false));
  const std::string side = paint_styled("│", MUTED_SLATE, false);
  for (const auto& row : rows) {
    std::string content;
    if (const auto* field = std::get_if<PanelField>(&row)) {
      std::string label = field->label;
      label.append(label_width - util::count_code_points(field->label), ' ');
      content = "  " + paint_styled(label, MUTED_SLATE, false) + "  " + field->value;
    } else if (const auto* text = std::get_if<PanelText>(&row)) {
      content = "  " + text->line;
    }
    lines.push_back(side + content + std::string(inner - row_width(row), ' ') + side);
  }
  lines.push_back(paint_styled("╰" + repeated("─", inner) + "╯", MUTED_SLATE, false));
  return lines;
}

}  // namespace zembric::console
