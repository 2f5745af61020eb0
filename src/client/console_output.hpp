#pragma once
// Where the interactive client writes: notes, progress and errors to
// standard error, the delegation's answer to standard output. Text that came
// from elsewhere (the donor's answer) is cleaned of control characters when
// it goes to a terminal, so it cannot move the cursor or rewrite the screen;
// to a pipe or file it goes as it is.

#include <string_view>

namespace zembric::client {

// The text and a line feed on standard error, flushed.
void print_note(std::string_view line);
// `line` painted in the muted colour, then as print_note.
void print_muted(std::string_view line);
// `line` painted in the error colour, then as print_note.
void print_error_line(std::string_view line);
// The text as it is on standard error, flushed (a prompt without line end).
void print_prompt(std::string_view text);

// The answer text on standard output, flushed; false when it could not be
// written whole.
bool show_answer(std::string_view text);

}  // namespace zembric::client
