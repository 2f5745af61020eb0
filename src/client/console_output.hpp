#pragma once
// Where the interactive client writes: notes, progress and errors to
// standard error, the delegation's answer to standard output. Text that came
// from elsewhere (the donor's answer) is cleaned of control characters when
// it goes to a terminal, so it cannot move the cursor or rewrite the screen;
// to a pipe or file it goes as it is.
//
// While a question waits for the person's answer, whatever else the client
// prints (a streamed answer, a note) is held back and written, in order,
// once the question is over: nothing a donor sends can stand between a
// question and its answer, nor pose as either.

#include <string_view>

namespace zembric::client {

// The text and a line feed on standard error, flushed.
void print_note(std::string_view line);
// `line` painted in the muted colour, then as print_note.
void print_muted(std::string_view line);
// `line` as print_muted, but dropped while output is held: progress a
// question stood in front of is stale once the question is answered.
void print_progress(std::string_view line);
// `line` painted in the error colour, then as print_note.
void print_error_line(std::string_view line);
// The text as it is on standard error, flushed (a prompt without line end).
void print_prompt(std::string_view text);

// A status line on standard error that stands for what goes on now. At a
// terminal it is rewritten in place, and whatever is printed next takes its
// place; elsewhere it is a line like a note. Dropped while output is held.
void show_status(std::string_view line);
// The status line shown at a terminal goes.
void clear_status();

// The answer text on standard output, flushed; false when it could not be
// written whole.
bool show_answer(std::string_view text);

// Holds the output above back for as long as it lives; its end writes what
// was held.
class HeldOutput {
 public:
  HeldOutput();
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
};

// The text as it is on standard error, flushed, also while output is held:
// the lines of the question being asked.
void print_at_question(std::string_view text);

// From now on nothing is printed: the terminal is gone.
void stop_printing();

}  // namespace zembric::client
