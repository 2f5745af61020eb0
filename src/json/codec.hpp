#pragma once
// How each kind of member value is read from a Node and written to a Writer.
// Codec<T> is specialised per value kind; records and vocabularies get theirs
// from record.hpp and vocabulary.hpp. Reading takes the node by reference and
// may move out of it: a tree is read once.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/node.hpp"
#include "json/read_error.hpp"
#include "json/writer.hpp"

namespace zembric::json {

template <class T, class Enable = void>
struct Codec;

// "invalid type: {what was found}, expected {expected}".
[[noreturn]] void fail_invalid_type(const Node& node, const ReadContext& context,
                                    std::string_view expected);

template <>
struct Codec<std::string> {
  static std::string read(Node& node, const ReadContext& context) {
    if (node.kind != Node::Kind::string) fail_invalid_type(node, context, "a string");
    return std::move(node.string);
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static bool read(Node& node, const ReadContext& context) {
    if (node.kind != Node::Kind::boolean) fail_invalid_type(node, context, "a boolean");
    return node.boolean;
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <>
struct Codec<double> {
  static double read(Node& node, const ReadContext& context);
  static void write(Writer& writer, double value) { writer.number(value); }
};

// The name of an integer kind in messages: u8, i32, u64, ...
template <class T>
constexpr std::string_view integer_kind_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// Reads any JSON integer into the widest kinds and checks the range; the
// JSON library alone would wrap or truncate silently.
std::int64_t read_integer_in_range(Node& node, const ReadContext& context, std::int64_t min,
                                   std::int64_t max, std::string_view kind);
std::uint64_t read_unsigned_in_range(Node& node, const ReadContext& context, std::uint64_t max,
                                     std::string_view kind);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(Node& node, const ReadContext& context) {
    constexpr auto kind = integer_kind_name<T>();
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(read_integer_in_range(node, context, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max(), kind));
    } else {
      return static_cast<T>(
          read_unsigned_in_range(node, context, std::numeric_limits<T>::max(), kind));
    }
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>) {
      writer.integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

// A free JSON value: any kind, null included.
template <>
struct Codec<nlohmann::json> {
  static nlohmann::json read(Node& node, const ReadContext&) { return node_to_value(node); }
  static void write(Writer& writer, const nlohmann::json& value) { writer.value(value); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Node& node, const ReadContext& context) {
    if (node.is_null()) return std::nullopt;
    return Codec<T>::read(node, context);
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Node& node, const ReadContext& context) {
    if (node.kind != Node::Kind::array) fail_invalid_type(node, context, "a sequence");
    std::vector<T> out;
    out.reserve(node.elements.size());
    for (auto& element : node.elements) out.push_back(Codec<T>::read(element, context));
    return out;
  }
  static void write(Writer& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const auto& element : value) Codec<T>::write(writer, element);
    writer.end_array();
  }
};

// A map keyed by text; written in ascending byte order of its keys, and a
// repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(Node& node, const ReadContext& context) {
    if (node.kind != Node::Kind::object) fail_invalid_type(node, context, "a map");
    std::map<std::string, T> out;
    for (auto& member : node.members) {
      out.insert_or_assign(std::move(member.key), Codec<T>::read(member.value, context));
    }
    return out;
  }
  static void write(Writer& writer, const std::map<std::string, T>& value) {
    writer.begin_object();
    for (const auto& [key, element] : value) {
      writer.key(key);
      Codec<T>::write(writer, element);
    }
    writer.end_object();
  }
};

}  // namespace zembric::json
