#pragma once
// Reading a secret typed at the terminal: the prompt goes to the controlling
// terminal and echo is turned off while the line is read, so the text never
// appears on screen or in a scroll-back. The terminal's settings are put back
// on every way out (line read, end of input, read error, signal-interrupted
// read that fails). Blocks: call it through async::run_blocking.

#include <string>
#include <string_view>

namespace zembric::platform {

// The line typed after `prompt`, without its line end. Throws util::OsError
// when there is no controlling terminal ("No such device or address (os
// error 6)") or it cannot be read, and util::Error "end of input at the
// passphrase prompt" when the terminal closes before a line end. The caller
// wipes the returned text when done.
std::string read_hidden_line(std::string_view prompt);

}  // namespace zembric::platform
