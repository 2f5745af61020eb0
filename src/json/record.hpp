#pragma once
// Member tables. A record is a plain struct with a `describe_record` function
// found by argument-dependent lookup, listing its members once, in declaration
// order, with only what the type cannot tell: the key, whether an absent
// member takes the struct's default, and when a member is left out on writing.
//
//   struct HookEntry { std::string event; std::string matcher; std::optional<int> timeout; };
//   constexpr auto describe_record(std::type_identity<HookEntry>) {
//     return json::record<HookEntry>("HookEntry",
//         json::field("event", &HookEntry::event),
//         json::field("matcher", &HookEntry::matcher).defaulted(),
//         json::field("timeout", &HookEntry::timeout).skip_if_none());
//   }
//
// Reading rules: a std::optional member is optional (absent or null is none);
// `defaulted()` members take the value a default-constructed record holds;
// every other member is required. Unknown keys are skipped; a repeated key in
// JSON text is refused. The positional form (an array of the member values in
// order) is read too; only defaulted members may be left off its end.
//
// The table of an aggregate must list every member of the struct: a member
// left out would silently never be read or written. (Counted at compile time
// from the aggregate's initialisers; a struct with constructors is not
// checked.)

#include <array>
#include <boost/pfr/core.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.hpp"

namespace zembric::json {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  bool is_defaulted = false;
  bool omit_when_none = false;
  bool omit_when_empty = false;

  // Absent (and, in the positional form, left off the end) takes the default.
  constexpr Field defaulted() const {
    auto copy = *this;
    copy.is_defaulted = true;
    return copy;
  }
  // Not written when none (an optional member is written as null otherwise).
  constexpr Field skip_if_none() const {
    static_assert(IsOptional<Member>::value, "skip_if_none needs an optional member");
    auto copy = *this;
    copy.omit_when_none = true;
    return copy;
  }
  // Not written when empty (a text, a list or a map).
  constexpr Field skip_if_empty() const {
    auto copy = *this;
    copy.omit_when_empty = true;
    return copy;
  }

  constexpr bool is_required() const { return !is_defaulted && !IsOptional<Member>::value; }

  bool omitted(const Record& record) const {
    const auto& value = record.*member;
    if constexpr (IsOptional<Member>::value) {
      if (omit_when_none && !value) return true;
    }
    if constexpr (requires { value.empty(); }) {
      if (omit_when_empty && value.empty()) return true;
    }
    return false;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class Record, class... Fields>
struct RecordDescription {
  std::string_view name;
  std::tuple<Fields...> fields;
  static constexpr std::size_t size = sizeof...(Fields);
};

template <class Record, class... Fields>
constexpr RecordDescription<Record, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::record_type, Record> && ...),
                "every field must belong to the record");
  return {name, {fields...}};
}

template <class T>
concept DescribedRecord = requires {
  describe_record(std::type_identity<T>{});
};

namespace detail {

template <class Description, class F>
constexpr void for_each_field(const Description& description, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(description.fields)), ...);
  }
  (std::make_index_sequence<Description::size>{});
}

[[noreturn]] void fail_missing_field(std::string_view key, const Node& object,
                                     const ReadContext& context);
[[noreturn]] void fail_duplicate_field(const Node::Member& member, const ReadContext& context);
[[noreturn]] void fail_positional_too_short(std::size_t found, std::string_view name,
                                            std::size_t size, const Node& array,
                                            const ReadContext& context);
[[noreturn]] void fail_positional_too_long(const Node& array, std::size_t size,
                                           const ReadContext& context);
[[noreturn]] void fail_not_a_record(const Node& node, std::string_view name,
                                    const ReadContext& context);

}  // namespace detail

namespace detail {

template <class T>
consteval bool lists_every_member(std::size_t listed) {
  if constexpr (std::is_aggregate_v<T>) {
    return listed == boost::pfr::tuple_size_v<T>;
  } else {
    return true;
  }
}

}  // namespace detail

template <DescribedRecord T>
struct Codec<T> {
  static constexpr auto description = describe_record(std::type_identity<T>{});
  static_assert(detail::lists_every_member<T>(description.size),
                "the member table of this record does not list every member of its struct");

  static T read(Node& node, const ReadContext& context) {
    if (node.kind == Node::Kind::object) return read_object(node, context);
    if (node.kind == Node::Kind::array) return read_positional(node, context);
    detail::fail_not_a_record(node, description.name, context);
  }

  static void write(Writer& writer, const T& value) {
    writer.begin_object();
    detail::for_each_field(description, [&](auto, const auto& f) {
      if (f.omitted(value)) return;
      writer.key(f.key);
      Codec<typename std::decay_t<decltype(f)>::member_type>::write(writer, value.*(f.member));
    });
    writer.end_object();
  }

 private:
  static T read_object(Node& node, const ReadContext& context) {
    T out{};
    std::array<bool, description.size> seen{};
    for (auto& member : node.members) {
      detail::for_each_field(description, [&](auto index, const auto& f) {
        if (f.key != member.key) return;
        if (seen[index]) detail::fail_duplicate_field(member, context);
        seen[index] = true;
        using M = typename std::decay_t<decltype(f)>::member_type;
        out.*(f.member) = Codec<M>::read(member.value, context);
      });
    }
    detail::for_each_field(description, [&](auto index, const auto& f) {
      if (!seen[index] && f.is_required()) detail::fail_missing_field(f.key, node, context);
    });
    return out;
  }

  static T read_positional(Node& node, const ReadContext& context) {
    auto& elements = node.elements;
    if (elements.size() > description.size) {
      detail::fail_positional_too_long(node, description.size, context);
    }
    T out{};
    detail::for_each_field(description, [&](auto index, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::member_type;
      if (index < elements.size()) {
        out.*(f.member) = Codec<M>::read(elements[index], context);
      } else if (!f.is_defaulted) {
        detail::fail_positional_too_short(elements.size(), description.name, description.size, node,
                                          context);
      }
    });
    return out;
  }
};

}  // namespace zembric::json
