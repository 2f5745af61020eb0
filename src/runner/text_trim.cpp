#include "runner/text_trim.hpp"

#include <array>

namespace zembric::runner {

namespace {

// Multi-byte white space of Unicode in UTF-8 (NEL, NBSP, the U+2000 block,
// line and paragraph separators, narrow NBSP, medium math space, ideographic
// space). Ogham space mark is left out: no tool emits it.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00a0", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  for (auto wide : kWideSpaces) {
    if (text.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (auto wide : kWideSpaces) {
    if (text.ends_with(wide)) return wide.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace zembric::runner
