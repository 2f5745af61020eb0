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

}  // namespace zembric::util
