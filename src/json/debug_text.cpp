#include "json/debug_text.hpp"

#include <fmt/format.h>

#include "util/debug_quote.hpp"

namespace zembric::json {
namespace {

// The longest prefix of at most `limit` bytes that does not split a UTF-8
// sequence.
std::size_t character_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  const auto shown = text.substr(0, character_boundary(text, kDebugTextLimit));
  util::append_debug_quoted(out, shown);
  if (shown.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
}

}  // namespace zembric::json
