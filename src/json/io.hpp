#pragma once
// Entry points: read any record, list or value kind from JSON text or from a
// free JSON value, and write it as text or as a value.

#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/record.hpp"
#include "json/vocabulary.hpp"

namespace zembric::json {

// One JSON document: the value, optionally surrounded by white space.
template <class T>
T read_text(std::string_view text) {
  Node root = parse_text(text);
  const ReadContext context{text, true};
  return Codec<T>::read(root, context);
}

// Repeated keys were already resolved by the value (the last one kept).
template <class T>
T read_value(const nlohmann::json& value) {
  Node root = node_from_value(value);
  const ReadContext context{};
  return Codec<T>::read(root, context);
}

template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
std::string write_text(const T& value, Style style = Style::compact) {
  std::string out;
  Writer writer(out, style);
  Codec<T>::write(writer, value);
  return out;
}

// Built directly, without going through text; text that is not valid UTF-8
// throws InvalidUtf8Error.
template <class T>
nlohmann::json write_value(const T& value) {
  nlohmann::json out;
  Writer writer(out);
  Codec<T>::write(writer, value);
  return out;
}

}  // namespace zembric::json
