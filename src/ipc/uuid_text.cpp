#include "ipc/uuid_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

#include "util/error.hpp"

namespace zembric::ipc {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_digits(std::string_view digits, Uuid& out) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  out = Uuid(bytes);
  return true;
}

bool read_hyphenated(std::string_view text, Uuid& out) {
  if (text.size() != 36) return false;
  std::string digits;
  std::size_t at = 0;
  for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
    if (group > 0) {
      if (text[at] != '-') return false;
      ++at;
    }
    digits.append(text.substr(at, kGroupLengths[group]));
    at += kGroupLengths[group];
  }
  return digits.find('-') == std::string::npos && read_digits(digits, out);
}

// Says what is wrong with a text that is no UUID: the first character that
// is neither a digit nor a hyphen, else the length or the grouping.
[[noreturn]] void fail_with_reason(std::string_view text) {
  std::size_t offset = 0;
  if (text.starts_with(kUrnPrefix)) {
    offset = kUrnPrefix.size();
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    offset = 1;
  }
  std::string_view body = text.substr(offset);
  if (offset == 1) body.remove_suffix(1);
  std::vector<std::size_t> groups{0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      groups.push_back(0);
    } else if (hex_value(c) < 0) {
      throw util::Error(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `{}` at {}",
                      c, offset + i + 1));
    } else {
      ++groups.back();
    }
  }
  if (groups.size() == 1) {
    throw util::Error(
        fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  }
  if (groups.size() != kGroupLengths.size()) {
    throw util::Error(fmt::format("invalid group count: expected 5, found {}", groups.size()));
  }
  for (std::size_t group = 0; group < groups.size(); ++group) {
    if (groups[group] != kGroupLengths[group]) {
      throw util::Error(fmt::format("invalid group length in group {}: expected {}, found {}",
                                    group, kGroupLengths[group], groups[group]));
    }
  }
  throw util::Error("failed to parse a UUID");
}

}  // namespace

Uuid parse_uuid_text(std::string_view text) {
  Uuid out;
  switch (text.size()) {
    case 32:
      if (read_digits(text, out)) return out;
      break;
    case 36:
      if (read_hyphenated(text, out)) return out;
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}' && read_hyphenated(text.substr(1, 36), out)) {
        return out;
      }
      break;
    case 45:
      if (text.starts_with(kUrnPrefix) && read_hyphenated(text.substr(kUrnPrefix.size()), out)) {
        return out;
      }
      break;
    default:
      break;
  }
  fail_with_reason(text);
}

std::string uuid_canonical_text(const Uuid& uuid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  const auto& bytes = uuid.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace zembric::ipc

namespace zembric::json {

ipc::Uuid Codec<ipc::Uuid>::read(Node& node, const ReadContext& context) {
  if (node.kind != Node::Kind::string) fail_invalid_type(node, context, "a formatted UUID string");
  try {
    return ipc::parse_uuid_text(node.string);
  } catch (const util::Error& e) {
    context.fail(fmt::format("UUID parsing failed: {}", e.what()), node.end);
  }
}

}  // namespace zembric::json
