/*
 * Turns the text of config.toml into a DaemonConfig and a DaemonConfig back into text. Both
 * directions walk kFields, which pairs each key with its member, and leave the value to the
 * TomlCodec of the member's type. A load checks that the file is there, reads it whole, checks its
 * UTF-8, parses it and lays the keys found over the defaults. Errors about a parsed value pass
 * through fail_at, which adds the value's position.
 */
#include "core/daemon_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "core/paths.hpp"
#include "util/debug_quote.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "util/variant_text.hpp"

namespace zembric::core {
namespace {

// ---- messages about a value in the file ----

[[noreturn]] void fail_at(const toml::node& node, std::string_view message) {
  const auto& at = node.source().begin;
  throw util::Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

// Shortest digits that read back to the same value, never in exponent form,
// always with a decimal point: 2.0, 0.1, 1e20 as 100000000000000000000.0.
std::string float_text(double value) {
  // Taken out before to_chars, whose "inf" has no decimal point and would end up as "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for every finite double, so the result's error code is not looked at:
  // -2.2250738585072014e-308 needs 327 characters, a sign, "0." and 324 decimals.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What a value is, as the invalid-type message names it.
std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + util::debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "unknown value";
  }
}

[[noreturn]] void invalid_type(const toml::node& node, std::string_view expected) {
  fail_at(node, fmt::format("invalid type: {}, expected {}", found_text(node), expected));
}

// ---- writing ----

// A TOML basic string: quotes, backslashes and control characters other than
// those with a short form are escaped as \uXXXX.
void append_basic_string(std::string& out, std::string_view text) {
  if (!util::is_valid_utf8(text)) {
    // A TOML file must be UTF-8; writing this would leave a file no reader accepts.
    throw util::Error("string value is not valid UTF-8");
  }
  out += '"';
  for (const char c : text) {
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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// ---- one codec per field type: how a value is read and written ----

template <class T>
struct TomlCodec;

// The primary template is only declared, so a DaemonConfig member whose type has no codec here
// fails to compile once it is listed in kFields.
template <>
struct TomlCodec<std::string> {
  static std::string read(const toml::node& node) {
    if (const auto* text = node.as_string()) return text->get();
    invalid_type(node, "a string");
  }
  static void write(std::string& out, const std::string& value) { append_basic_string(out, value); }
};

template <>
struct TomlCodec<DaemonMode> {
  static DaemonMode read(const toml::node& node) {
    const auto* text = node.as_string();
    if (text == nullptr) invalid_type(node, util::expected_variants_text(daemon_mode_texts()));
    try {
      return parse_daemon_mode(text->get());
    } catch (const util::Error& error) {
      // parse_daemon_mode knows nothing of the file, so its message is thrown again with the
      // position of the value.
      fail_at(node, error.what());
    }
  }
  static void write(std::string& out, DaemonMode mode) {
    append_basic_string(out, to_string(mode));
  }
};

// Unsigned integers. TOML integers are signed 64-bit, which bounds what can
// be read and written.
template <class T, const char* Name>
struct UnsignedCodec {
  static T read(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (integer == nullptr) invalid_type(node, Name);
    const std::int64_t value = integer->get();
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, which is
    // not above the u64 maximum and would be accepted. For u8, 255 passes and 256 is refused.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", value, Name));
    }
    return static_cast<T>(value);
  }
  static void write(std::string& out, T value) {
    // Only a u64 can get here: 9223372036854775807 is still written, and one more throws, since no
    // TOML reader has to accept it.
    if (static_cast<std::uint64_t>(value) >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw util::Error(fmt::format("out-of-range value for {} type", Name));
    }
    out += fmt::to_string(value);
  }
};

// Named arrays, because a string literal cannot itself be a template argument.
constexpr char kU8[] = "u8";
constexpr char kU64[] = "u64";
template <>
struct TomlCodec<std::uint8_t> : UnsignedCodec<std::uint8_t, kU8> {};
template <>
struct TomlCodec<std::uint64_t> : UnsignedCodec<std::uint64_t, kU64> {};

template <class T>
struct TomlCodec<std::vector<T>> {
  static std::vector<T> read(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) invalid_type(node, "a sequence");
    std::vector<T> values;
    values.reserve(array->size());
    // Each element is read by its own codec, so a wrong one is reported at its own position and
    // not at the start of the list.
    for (const auto& element : *array) values.push_back(TomlCodec<T>::read(element));
    return values;
  }
  static void write(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      TomlCodec<T>::write(out, values[i]);
    }
    out += ']';
  }
};

// An optional field reads as its value type and is left out when absent.
template <class T>
struct TomlCodec<std::optional<T>> {
  // Called only for a key that is present; an absent one leaves the member at its default.
  static std::optional<T> read(const toml::node& node) { return TomlCodec<T>::read(node); }
  static void write(std::string& out, const std::optional<T>& value) {
    // The value must be present, as dereferencing an empty optional is undefined;
    // serialize_daemon_config_toml asks is_written first.
    TomlCodec<T>::write(out, *value);
  }
};

template <class T>
bool is_written(const T&) {
  return true;
}
// More specialised than the overload above, so it is chosen for optional members; the others count
// as written even when empty, which gives "[]" for an empty list.
template <class T>
bool is_written(const std::optional<T>& value) {
  return value.has_value();
}

// ---- the member table: the one description of the file's keys ----

template <class T>
struct Field {
  std::string_view key;
  T DaemonConfig::*member;
};

template <class T>
constexpr Field<T> field(std::string_view key, T DaemonConfig::*member) {
  return {key, member};
}

// A tuple, since the entries differ in type. Its order is the order of the written lines and also
// of reading, so of two bad values the one listed first here is reported. A member left out would
// be neither read nor written.
constexpr auto kFields = std::make_tuple(
    field("mode", &DaemonConfig::mode), field("relay_url", &DaemonConfig::relay_url),
    field("access_token", &DaemonConfig::access_token),
    field("max_concurrent_tasks", &DaemonConfig::max_concurrent_tasks),
    field("quiet_hours_start", &DaemonConfig::quiet_hours_start),
    field("quiet_hours_end", &DaemonConfig::quiet_hours_end),
    field("per_task_token_cap", &DaemonConfig::per_task_token_cap),
    field("weekly_token_budget", &DaemonConfig::weekly_token_budget),
    field("excluded_categories", &DaemonConfig::excluded_categories),
    field("donor_model", &DaemonConfig::donor_model),
    field("donor_models", &DaemonConfig::donor_models),
    field("plan_type", &DaemonConfig::plan_type),
    field("idle_timeout_seconds", &DaemonConfig::idle_timeout_seconds));

template <class F>
void for_each_field(F&& visit) {
  // The comma fold calls `visit` strictly from left to right, which keeps the table's order.
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, kFields);
}

// ---- the file ----

std::string read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) util::throw_os_error();
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may itself change errno. An interrupted read (EINTR) does not
      // come here but is tried again.
      const int error = errno;
      ::close(fd);
      throw util::OsError(error);
    }
  }
  ::close(fd);
  return content;
}

DaemonConfig parse_daemon_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    throw util::Error(
        fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  // Filled as a local value, so an exception from any codec discards the fields already read.
  DaemonConfig config = default_daemon_config();
  for_each_field([&](const auto& field) {
    using Value = std::remove_cvref_t<decltype(config.*field.member)>;
    // The lookup goes from the known keys to the table, which is why unknown keys pass unnoticed.
    if (const toml::node* node = table.get(field.key)) {
      config.*field.member = TomlCodec<Value>::read(*node);
    }
  });
  return config;
}

}  // namespace

DaemonConfig default_daemon_config() {
  return DaemonConfig{};
}

DaemonConfig load_daemon_config() {
  const auto path = config_file_path();
  struct stat info {};
  // Once stat succeeds there is no falling back to defaults: a file that exists but cannot be
  // opened throws from read_whole_file.
  if (::stat(path.c_str(), &info) != 0) return default_daemon_config();
  const std::string text = read_whole_file(path);
  if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return parse_daemon_config(text);
}

// With the defaults this gives lines such as `mode = "user"`, `max_concurrent_tasks = 2` and
// `excluded_categories = []`, and none for access_token. A codec that throws leaves the caller
// with no partial text.
std::string serialize_daemon_config_toml(const DaemonConfig& config) {
  std::string out;
  for_each_field([&](const auto& field) {
    const auto& value = config.*field.member;
    if (!is_written(value)) return;
    out += field.key;
    out += " = ";
    TomlCodec<std::remove_cvref_t<decltype(value)>>::write(out, value);
    out += '\n';
  });
  return out;
}

// The result has at least one entry; donor_model is ignored, not added, once donor_models has any.
std::vector<std::string> donor_model_list(const DaemonConfig& config) {
  if (!config.donor_models.empty()) return config.donor_models;
  return {config.donor_model};
}

}  // namespace zembric::core
