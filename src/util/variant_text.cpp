#include "util/variant_text.hpp"

#include <fmt/format.h>

namespace zembric::util {

std::string expected_variants_text(std::span<const std::string_view> spellings) {
  switch (spellings.size()) {
    case 0:
      return "no variants";
    case 1:
      return fmt::format("`{}`", spellings[0]);
    case 2:
      return fmt::format("`{}` or `{}`", spellings[0], spellings[1]);
    default: {
      std::string text = "one of ";
      for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", spellings[i]);
      }
      return text;
    }
  }
}

std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> spellings) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_variants_text(spellings));
}

}  // namespace zembric::util
