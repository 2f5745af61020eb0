#include "util/uuid.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/text_excerpt.hpp"
#include "util/utf8.hpp"

namespace zembric::util {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Positions of the hyphens in the 36-character form.
constexpr std::array<std::size_t, 4> kHyphens{8, 13, 18, 23};

[[noreturn]] void fail(std::string_view text, std::string_view detail) {
  throw Error(fmt::format("invalid UUID text `{}`: {}", text_excerpt(text), detail));
}

bool is_hyphen_position(std::size_t i) {
  return std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end();
}

// Reads the 32 digits of a hyphenated (36) or simple (32) body that starts at
// offset `at` of the original text.
Uuid parse_body(std::string_view original, std::size_t at, bool hyphenated) {
  const std::string_view body = original.substr(at, hyphenated ? 36 : 32);
  Uuid::ByteArray bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && is_hyphen_position(i)) {
      if (c != '-') fail(original, fmt::format("expected `-` at offset {}", at + i));
      continue;
    }
    const int value = hex_digit_value(c);
    if (value < 0) {
      fail(original, c == '-' ? fmt::format("misplaced `-` at offset {}", at + i)
                              : fmt::format("invalid character `{}` at offset {}",
                                            text_excerpt(original.substr(at + i, 1)), at + i));
    }
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (value << (digit % 2 ? 0 : 4)));
    ++digit;
  }
  return Uuid(bytes);
}

Uuid with_version(Uuid::ByteArray bytes, std::uint8_t version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::parse(std::string_view text) {
  if (starts_with_ignoring_ascii_case(text, kUrnPrefix)) {
    if (text.size() != kUrnPrefix.size() + 36)
      fail(text, "expected the 36-character hyphenated form after `urn:uuid:`");
    return parse_body(text, kUrnPrefix.size(), true);
  }
  if (!text.empty() && text.front() == '{') {
    if (text.size() != 38 || text.back() != '}') {
      fail(text, "expected the 36-character hyphenated form inside braces");
    }
    return parse_body(text, 1, true);
  }
  if (text.size() == 36) return parse_body(text, 0, true);
  if (text.size() == 32) return parse_body(text, 0, false);
  fail(text, fmt::format("invalid length {}, expected 32 or 36 characters", text.size()));
}

Uuid Uuid::v4() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("initialising libsodium failed");
  ByteArray bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return with_version(bytes, 4);
}

Uuid Uuid::v5(const Uuid& namespace_id, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(namespace_id.bytes().data()), 16);
  input.append(name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length < 16) {
    throw Error("computing SHA-1 for a version 5 UUID failed");
  }
  ByteArray bytes;
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  return with_version(bytes, 5);
}

std::string Uuid::to_string() const {
  const std::string hex = encode_hex(bytes_);
  std::string out;
  out.reserve(36);
  std::size_t from = 0;
  for (const std::size_t len : {8, 4, 4, 4, 12}) {
    if (from > 0) out += '-';
    out.append(hex, from, len);
    from += len;
  }
  return out;
}

}  // namespace zembric::util

std::size_t std::hash<zembric::util::Uuid>::operator()(
    const zembric::util::Uuid& id) const noexcept {
  // FNV-1a over all 16 bytes: v4 ids are random everywhere, but v5 or
  // hand-made ids need not be, so no byte is skipped.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : id.bytes()) {
    h = (h ^ b) * 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}
