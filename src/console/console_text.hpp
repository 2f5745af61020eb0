#pragma once
// Text from the service shown on a terminal. An escape sequence in a ledger
// description or a dispute result could move the cursor, rewrite earlier
// lines or set the window title, so such text is cleaned before printing.

#include <string>
#include <string_view>

namespace zembric::console {

// The text without ESC and the other C0 and C1 control characters (and DEL);
// line feeds and tabs are kept. Invalid UTF-8 is replaced by U+FFFD.
std::string strip_terminal_controls(std::string_view text);

// The same cleaning, folded onto one line for a question asked about the
// text: line breaks (LF, U+2028, U+2029) become spaces and the bidirectional
// controls go, so a remote text can neither print lines of its own above
// the question nor make the terminal show its words in another order.
std::string one_terminal_line(std::string_view text);

// The same cleaning byte by byte, with no UTF-8 check: for text that arrives
// in pieces, where a piece may end inside a multi-byte character that must
// reach the terminal intact.
std::string drop_control_bytes(std::string_view text);

}  // namespace zembric::console
