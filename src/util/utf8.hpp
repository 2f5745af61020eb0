#pragma once
// UTF-8 checks for text that arrives from outside (decrypted results, files,
// tool output) before it goes into JSON or onto the console.

#include <string>
#include <string_view>

namespace zembric::util {

// Strict UTF-8: no overlong forms, no surrogates (U+D800-U+DFFF), nothing
// above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// The text with each maximal invalid subpart replaced by U+FFFD, the same
// substitution as the WHATWG decoder and Rust's String::from_utf8_lossy.
// Valid text comes back unchanged.
std::string decode_utf8_lossy(std::string_view text);

// Whether the code point has the Unicode White_Space property (the ASCII
// blanks and line ends, NEL, no-break spaces, the U+2000 spaces, the line and
// paragraph separators, the ideographic space).
bool is_unicode_white_space(char32_t c) noexcept;

// The text without Unicode white space at either end. Bytes that are not
// valid UTF-8 are never white space: they stay, and the trim stops at them.
std::string_view trim_white_space(std::string_view text) noexcept;

// Whether the text holds nothing but Unicode white space (or nothing).
bool is_blank(std::string_view text) noexcept;

}  // namespace zembric::util
