#pragma once
// The one JSON text writer of the system. Records, log lines and free values
// all go through it, so every byte on the wire and in hashes follows the same
// canonical rules: minimal string escaping, integers in decimal, doubles in the
// shortest form that reads back to the same value, and free-value objects in
// ascending byte order of their keys.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::json {

enum class Style {
  compact,  // no white space between tokens
  indented  // one member or element per line, two spaces per level
};

// Text that is not valid UTF-8 has no place in a JSON value.
class InvalidUtf8Error : public std::runtime_error {
 public:
  InvalidUtf8Error() : std::runtime_error("text that is not valid UTF-8") {}
};

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(&out), style_(style) {}
  // Builds the value in `target` instead of writing text: the same value the
  // text would read back as, without the text. A string or key that is not
  // valid UTF-8 throws InvalidUtf8Error.
  explicit Writer(nlohmann::json& target) : target_(&target) {}

  void begin_object() { open_level(true); }
  void end_object() { close_level(true); }
  void begin_array() { open_level(false); }
  void end_array() { close_level(false); }
  // The key of the next member; the value follows with one of the calls below.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);  // NaN and infinities are written as null
  void boolean(bool value);
  void null();
  void value(const nlohmann::json& value);

 private:
  void before_value();
  void newline_indent();
  // An object (or an array) opened or closed: its bracket, or in value mode
  // the value its members go into.
  void open_level(bool object);
  void close_level(bool object);
  // Value mode: places `value` where the next value goes and returns it.
  nlohmann::json& place(nlohmann::json value);

  std::string* out_ = nullptr;
  Style style_ = Style::compact;
  nlohmann::json* target_ = nullptr;
  std::vector<nlohmann::json*> open_;  // value mode: the open objects and arrays
  std::string pending_key_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back to the same double: "0.1", "100.0",
// "1e20", "1.5e-7". NaN and infinities have no JSON form and are written as null.
void append_double(std::string& out, double value);

// A free value in canonical compact form.
std::string to_text(const nlohmann::json& value, Style style = Style::compact);

}  // namespace zembric::json
