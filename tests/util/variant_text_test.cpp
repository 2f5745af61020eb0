/*
 * Checks the error text for an unrecognized spelling: two choices are joined with "or", three are
 * listed after "one of", and matching spellings are quoted.
 */
#include "util/variant_text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zembric::util {
namespace {

TEST(VariantTextTest, ListsSpellingsByCount) {
  constexpr std::array<std::string_view, 2> two{"stdout", "stderr"};
  constexpr std::array<std::string_view, 3> three{"user", "donor", "helper-internal"};
  EXPECT_EQ(unknown_variant_message("stdin", two),
            "unknown variant `stdin`, expected `stdout` or `stderr`");
  EXPECT_EQ(unknown_variant_message("User", three),
            "unknown variant `User`, expected one of `user`, `donor`, `helper-internal`");
  // A single choice stands alone, without "one of".
  EXPECT_EQ(expected_variants_text(std::span(three).first(1)), "`user`");
}

}  // namespace
}  // namespace zembric::util
