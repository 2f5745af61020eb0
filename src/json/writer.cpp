#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace zembric::json {

namespace {

// Bytes that JSON text cannot carry as they are: the quote, the backslash
// and the control characters.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Whether any of eight bytes needs an escape, without a false "no": a byte
// below 0x20 or equal to the quote or the backslash sets its high bit in
// one of the three masks (the classic "has zero / has less" word tests).
bool word_needs_escape(const char* bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t hits = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                             ((backslash - kOnes) & ~backslash);
  return (hits & kHighs) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Long texts (transcripts, instruction files) are mostly plain runs:
    // skipped eight bytes at a time and copied in one piece.
    if (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out.append(text.data() + run_start, i - run_start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    run_start = ++i;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form; the
  // layout around them is ours: plain decimals for moderate exponents, a bare
  // exponent ("1e20", "1.5e-7") outside them, and ".0" on whole numbers.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  digits += sci.front();
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));  // skip the '.'
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is 0.DIGITS * 10^point.
  const int point = exponent + 1;

  if (length <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

nlohmann::json& Writer::place(nlohmann::json value) {
  if (open_.empty()) {
    *target_ = std::move(value);
    return *target_;
  }
  nlohmann::json& container = *open_.back();
  if (container.is_array()) {
    container.push_back(std::move(value));
    return container.back();
  }
  nlohmann::json& slot = container[pending_key_];
  slot = std::move(value);
  return slot;
}

namespace {

void require_utf8(std::string_view text) {
  if (!util::is_valid_utf8(text)) throw InvalidUtf8Error();
}

}  // namespace

void Writer::newline_indent() {
  *out_ += '\n';
  out_->append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  auto& level = levels_.back();
  if (!level.empty) *out_ += ',';
  level.empty = false;
  if (style_ == Style::indented) newline_indent();
}

void Writer::key(std::string_view name) {
  if (target_) {
    require_utf8(name);
    pending_key_.assign(name);
    return;
  }
  before_value();
  append_string(*out_, name);
  *out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}

void Writer::open_level(bool object) {
  if (target_) {
    open_.push_back(&place(object ? nlohmann::json::object() : nlohmann::json::array()));
    return;
  }
  before_value();
  *out_ += object ? '{' : '[';
  levels_.push_back({});
}

void Writer::close_level(bool object) {
  if (target_) {
    open_.pop_back();
    return;
  }
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::indented && !empty) newline_indent();
  *out_ += object ? '}' : ']';
}

void Writer::string(std::string_view text) {
  if (target_) {
    require_utf8(text);
    place(std::string(text));
    return;
  }
  before_value();
  append_string(*out_, text);
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void Writer::integer(std::int64_t value) {
  // Read back from text, a non-negative integer is unsigned.
  if (target_) {
    if (value >= 0) {
      place(static_cast<std::uint64_t>(value));
    } else {
      place(value);
    }
    return;
  }
  before_value();
  append_integer(*out_, value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  if (target_) {
    place(value);
    return;
  }
  before_value();
  append_integer(*out_, value);
}

void Writer::number(double value) {
  if (target_) {
    if (std::isfinite(value)) {
      place(value);
    } else {
      place(nullptr);
    }
    return;
  }
  before_value();
  append_double(*out_, value);
}

void Writer::boolean(bool value) {
  if (target_) {
    place(value);
    return;
  }
  before_value();
  *out_ += value ? "true" : "false";
}

void Writer::null() {
  if (target_) {
    place(nullptr);
    return;
  }
  before_value();
  *out_ += "null";
}

void Writer::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      null();
      break;
    case Type::boolean:
      boolean(value.get<bool>());
      break;
    case Type::number_integer:
      integer(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      number(value.get<double>());
      break;
    case Type::string:
      string(value.get_ref<const std::string&>());
      break;
    case Type::binary:
      null();
      break;
    case Type::array:
      begin_array();
      for (const auto& element : value) this->value(element);
      end_array();
      break;
    case Type::object:
      // nlohmann's default object is a std::map: already in byte order of keys.
      begin_object();
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        key(name);
        this->value(member);
      }
      end_object();
      break;
  }
}

std::string to_text(const nlohmann::json& value, Style style) {
  std::string out;
  Writer writer(out, style);
  writer.value(value);
  return out;
}

}  // namespace zembric::json
