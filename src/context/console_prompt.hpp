#pragma once
// One question on the console: the question is written without a line break
// and flushed, one line is read and trimmed. Standard input and output by
// default; tests hand in their own streams.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace zembric::context {

struct Console {
  std::istream& in = std::cin;
  std::ostream& out = std::cout;
};

// True when standard input is an interactive terminal.
bool stdin_is_terminal();

// Writes `question`, flushes, and reads one line. None at end of input (no
// byte read); otherwise the line trimmed of white space at both ends. Throws
// on a read error or a line that is not UTF-8.
std::optional<std::string> ask_line(Console& console, std::string_view question);

// "  {label} ({detail})? [Y/n]: " (or "[y/N]" when the default is no); "y" or
// "yes" is yes, "n" or "no" is no (any case), anything else, an empty line or
// end of input, the default.
bool prompt_yes_no(Console& console, std::string_view label, std::string_view detail,
                   bool default_yes);

}  // namespace zembric::context
