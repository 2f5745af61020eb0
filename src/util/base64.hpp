#pragma once
// Base64 text forms of binary values.
//
// base64url without padding (RFC 4648 section 5) is the form of keys,
// signatures and sealed envelopes on the wire. Its decoder accepts only the
// canonical text of a value: no `=`, no `+` or `/`, no white space, no length
// that leaves a single character in the last group, and the unused low bits of
// the last character must be zero. Standard padded base64 (RFC 4648 section 4)
// is decoded just as strictly, with exactly the padding the length calls for.
//
// Decoding failures throw util::Error ("invalid base64url text: ..." or
// "invalid base64 text: ..."); the message names the offending position but
// never repeats the text, which may be secret.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace zembric::util {

std::string encode_base64url(std::span<const std::uint8_t> bytes);
std::string encode_base64url(std::string_view text);
Bytes decode_base64url(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view text);
Bytes decode_base64(std::string_view text);

}  // namespace zembric::util
