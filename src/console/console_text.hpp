#pragma once
// Text from the service shown on a terminal. An escape sequence in a ledger
// description or a dispute result could move the cursor, rewrite earlier
// lines or set the window title, so such text is cleaned before printing.

#include <string>
#include <string_view>

namespace zembric::console {

// The text without ESC and the other C0 and C1 control characters (and DEL),
// and without the bidirectional controls (U+202A–U+202E, U+2066–U+2069,
// U+200E, U+200F, U+061C); line feeds and tabs are kept. Invalid UTF-8 is
// replaced by U+FFFD.
std::string strip_terminal_controls(std::string_view text);

// The same cleaning, folded onto one line for a question asked about the
// text: line breaks (LF, U+2028, U+2029) become spaces, so a remote text
// cannot print lines of its own above the question.
std::string one_terminal_line(std::string_view text);

// The same cleaning byte by byte, with no UTF-8 check: for text that arrives
// in pieces, where a piece may end inside a multi-byte character that must
// reach the terminal intact. (A control split between two pieces is not
// seen: a piece is to end where a character does.)
std::string drop_control_bytes(std::string_view text);

}  // namespace zembric::console
