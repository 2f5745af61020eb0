#pragma once
// A text as one word of a shell command line, so that what the person is
// told to type, or reads as a path, means the same when pasted: a path with
// a blank, a quote or a ";" in it stays one word, and nothing a terminal acts
// on or draws as nothing reaches the screen raw.

#include <string>
#include <string_view>

namespace zembric::util {

// A code point that a terminal acts on or draws as nothing: C0 and C1
// controls, DEL, zero-width marks and the bidirectional controls that can
// make a command read differently from what runs. Shown escaped wherever a
// word from outside is shown to the person.
bool hides_or_acts(char32_t code) noexcept;

// As it is when it needs no quoting; else in single quotes, or, when it holds
// a code point above or a byte that is not UTF-8, in $'…' with those as
// \xNN (below U+0080 and stray bytes) or \uNNNN.
std::string shell_word(std::string_view text);

}  // namespace zembric::util
