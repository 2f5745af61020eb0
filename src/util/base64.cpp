#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

#include "util/error.hpp"

namespace zembric::util {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

// Every pair of output characters for a 12-bit value: two lookups per three
// bytes instead of four.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable pair_table(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = alphabet[i >> 6];
    table[2 * i + 1] = alphabet[i & 63];
  }
  return table;
}

constexpr auto kUrlPairs = pair_table(kUrlAlphabet);
constexpr auto kStandardPairs = pair_table(kStandardAlphabet);

struct Variant {
  std::string_view alphabet;
  const PairTable* pairs;
  bool padded;
  std::string_view error_prefix;
  std::string_view alphabet_name;
};

constexpr Variant kUrl{kUrlAlphabet, &kUrlPairs, false, "invalid base64url text",
                       "the URL-safe alphabet"};
constexpr Variant kStandard{kStandardAlphabet, &kStandardPairs, true, "invalid base64 text",
                            "the base64 alphabet"};

constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kUrlTable = reverse_table(kUrlAlphabet);
constexpr auto kStandardTable = reverse_table(kStandardAlphabet);

std::uint64_t load_big_endian_64(const std::uint8_t* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

std::string encode(std::span<const std::uint8_t> bytes, const Variant& variant) {
  const char* a = variant.alphabet.data();
  const char* pairs = variant.pairs->data();
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  const std::size_t tail = rest == 0 ? 0 : variant.padded ? 4 : rest + 1;
  // Sized once and written through a pointer: envelopes of megabytes pass
  // through here, and appending character by character cost more than the
  // seal itself.
  std::string out(whole / 3 * 4 + tail, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  // Six bytes a step from one eight-byte load, while two more bytes can be
  // read past them.
  for (; i + 8 <= bytes.size(); i += 6) {
    const std::uint64_t word = load_big_endian_64(in + i);
    std::memcpy(o, pairs + 2 * ((word >> 52) & 0xfff), 2);
    std::memcpy(o + 2, pairs + 2 * ((word >> 40) & 0xfff), 2);
    std::memcpy(o + 4, pairs + 2 * ((word >> 28) & 0xfff), 2);
    std::memcpy(o + 6, pairs + 2 * ((word >> 16) & 0xfff), 2);
    o += 8;
  }
  for (; i < whole; i += 3) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, pairs + 2 * (group >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (group & 0xfff), 2);
    o += 4;
  }
  if (rest == 1) {
    *o++ = a[bytes[whole] >> 2];
    *o++ = a[(bytes[whole] & 0x03) << 4];
    if (variant.padded) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    *o++ = a[bytes[whole] >> 2];
    *o++ = a[((bytes[whole] & 0x03) << 4) | (bytes[whole + 1] >> 4)];
    *o++ = a[(bytes[whole + 1] & 0x0f) << 2];
    if (variant.padded) *o++ = '=';
  }
  return out;
}

std::string describe_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7f) return fmt::format("character `{}`", c);
  return fmt::format("byte 0x{:02x}", byte);
}

[[noreturn]] void fail(const Variant& variant, std::string_view detail) {
  throw Error(fmt::format("{}: {}", variant.error_prefix, detail));
}

Bytes decode(std::string_view text, const Variant& variant,
             const std::array<std::uint8_t, 256>& table) {
  std::string_view data = text;
  if (variant.padded) {
    if (text.size() % 4 != 0) {
      fail(variant, fmt::format("length {} is not a multiple of 4", text.size()));
    }
    // At most two `=`, and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < data.size() && data[data.size() - 1 - padding] == '=') {
      ++padding;
    }
    data.remove_suffix(padding);
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (table[static_cast<unsigned char>(data[i])] != kInvalid) continue;
    if (data[i] == '=') {
      fail(variant, variant.padded ? fmt::format("misplaced padding at offset {}", i)
                                   : fmt::format("padding `=` at offset {} is not allowed", i));
    }
    fail(variant, fmt::format("{} at offset {} is outside {}", describe_char(data[i]), i,
                              variant.alphabet_name));
  }
  if (data.size() % 4 == 1) {
    fail(variant, fmt::format("impossible length {}", text.size()));
  }

  Bytes out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : data) {
    acc = (acc << 6) | table[static_cast<unsigned char>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits of the last character carry no data; a canonical encoder
  // writes them as zero, so anything else is a second spelling of the value.
  if (acc != 0) {
    fail(variant, fmt::format("last {} has non-zero unused bits", describe_char(data.back())));
  }
  return out;
}

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrl);
}
std::string encode_base64url(std::string_view text) {
  return encode(bytes_of(text), kUrl);
}
Bytes decode_base64url(std::string_view text) {
  return decode(text, kUrl, kUrlTable);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard);
}
std::string encode_base64(std::string_view text) {
  return encode(bytes_of(text), kStandard);
}
Bytes decode_base64(std::string_view text) {
  return decode(text, kStandard, kStandardTable);
}

}  // namespace zembric::util
