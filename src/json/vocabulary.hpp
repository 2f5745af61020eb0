#pragma once
// Closed vocabularies: enumerations written as one of a fixed list of
// spellings. An enumeration joins by declaring, next to itself,
//
//   constexpr std::array<std::string_view, 3>
//   vocabulary_spellings(std::type_identity<HookDecision>) {
//     return {"allow", "block", "modify"};
//   }
//
// with the spellings in the order of the enumerators (0, 1, ...). Spellings
// are compared exactly. Besides the string, the object form {"allow": null}
// is read.

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"
#include "util/variant_text.hpp"

namespace zembric::json {

template <class E>
concept Vocabulary = std::is_enum_v<E> && requires {
  vocabulary_spellings(std::type_identity<E>{});
};

template <Vocabulary E>
constexpr auto spellings_of() {
  return vocabulary_spellings(std::type_identity<E>{});
}

template <Vocabulary E>
constexpr std::string_view to_spelling(E value) {
  return spellings_of<E>()[static_cast<std::size_t>(value)];
}

template <Vocabulary E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  const auto spellings = spellings_of<E>();
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {

// Reads a spelling (string or single-member object form) and returns its index.
std::size_t read_spelling(Node& node, const ReadContext& context,
                          std::span<const std::string_view> spellings);

}  // namespace detail

// Reads a spelling outside JSON (command lines, IPC texts): the value or an
// "unknown variant" error.
template <Vocabulary E>
E parse_spelling(std::string_view text) {
  if (auto value = from_spelling<E>(text)) return *value;
  static constexpr auto spellings = spellings_of<E>();
  throw ReadError(util::unknown_variant_message(text, spellings));
}

template <Vocabulary E>
struct Codec<E> {
  static E read(Node& node, const ReadContext& context) {
    static constexpr auto spellings = spellings_of<E>();
    return static_cast<E>(detail::read_spelling(node, context, spellings));
  }
  static void write(Writer& writer, E value) { writer.string(to_spelling(value)); }
};

}  // namespace zembric::json
