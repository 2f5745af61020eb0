#include "json/debug_text.hpp"

#include <fmt/format.h>

#include "util/debug_quote.hpp"
#include "util/utf8.hpp"

namespace zembric::json {

void append_debug_string(std::string& out, std::string_view text) {
  const auto shown = util::cut_at_char_boundary(text, kDebugTextLimit);
  util::append_debug_quoted(out, shown);
  if (shown.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
}

}  // namespace zembric::json
