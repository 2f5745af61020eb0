#pragma once
// A named value attached to a log event.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zembric::log {

struct Field {
  // Texts are JSON strings, integers and doubles JSON numbers, booleans JSON
  // booleans in the written line.
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

  // Any other type that fmt can format is recorded in its display form, as a
  // string.
  template <class T>
  Field(std::string_view field_name, T&& field_value)
      : name(field_name), value(to_value(std::forward<T>(field_value))) {}

  std::string name;
  Value value;

 private:
  template <class T>
  static Value to_value(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char8_t>) {
      return std::string(1, static_cast<char>(v));
    } else if constexpr (std::signed_integral<D>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<D>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::floating_point<D>) {
      return static_cast<double>(v);
    } else {
      static_assert(fmt::is_formattable<D>::value,
                    "a log field needs a text, number or boolean, or a type fmt can format");
      return fmt::format("{}", std::forward<T>(v));
    }
  }
};

}  // namespace zembric::log
