#pragma once
// One-line renderings of values for logs ("unexpected frame" warnings and the
// like), driven by the same member tables that drive reading and writing, so
// no record needs hand-written rendering code.
//
//   Name { key: value, key: value }   a record, members in declaration order
//   "text"                            texts, escaped; long ones are shortened
//   Some(x) / None                    optional members
//   [a, b]                            lists
//   {"k": v}                          maps
//   compact JSON                      free JSON values
//   spelling                          closed vocabularies
//
// Other value kinds join by specialising DebugText<T> with
// `static void append(std::string& out, const T& value)`.

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/vocabulary.hpp"

namespace zembric::json {

// Texts longer than this are shown by their first bytes and their length: a
// sealed envelope can be megabytes long and says nothing to a reader anyway.
inline constexpr std::size_t kDebugTextLimit = 160;

template <class T, class Enable = void>
struct DebugText;

// A quoted text with control characters, quotes and backslashes escaped, cut
// to kDebugTextLimit bytes (at a character boundary) with its length added.
void append_debug_string(std::string& out, std::string_view text);

template <class T>
void append_debug_text(std::string& out, const T& value) {
  DebugText<T>::append(out, value);
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug_text(out, value);
  return out;
}

template <>
struct DebugText<std::string> {
  static void append(std::string& out, const std::string& value) {
    append_debug_string(out, value);
  }
};

template <>
struct DebugText<bool> {
  static void append(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <class T>
struct DebugText<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void append(std::string& out, T value) { out += std::to_string(value); }
};

template <>
struct DebugText<double> {
  static void append(std::string& out, double value) { append_double(out, value); }
};

template <>
struct DebugText<nlohmann::json> {
  static void append(std::string& out, const nlohmann::json& value) { out += to_text(value); }
};

template <Vocabulary E>
struct DebugText<E> {
  static void append(std::string& out, E value) { out += to_spelling(value); }
};

template <class T>
struct DebugText<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug_text(out, *value);
    out += ')';
  }
};

template <class T>
struct DebugText<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug_text(out, value[i]);
    }
    out += ']';
  }
};

template <class T>
struct DebugText<std::map<std::string, T>> {
  static void append(std::string& out, const std::map<std::string, T>& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ", ";
      first = false;
      append_debug_string(out, key);
      out += ": ";
      append_debug_text(out, element);
    }
    out += '}';
  }
};

template <DescribedRecord T>
struct DebugText<T> {
  static void append(std::string& out, const T& value) {
    constexpr auto& description = Codec<T>::description;
    out += description.name;
    out += " {";
    bool first = true;
    detail::for_each_field(description, [&](auto, const auto& f) {
      out += first ? " " : ", ";
      first = false;
      out += f.key;
      out += ": ";
      append_debug_text(out, value.*(f.member));
    });
    out += first ? "}" : " }";
  }
};

}  // namespace zembric::json
