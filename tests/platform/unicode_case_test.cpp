#include "platform/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode_api.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

TEST(UnicodeCaseTest, LowerCasesByTheRootLocaleAndKeepsIllFormedBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"ASCII", "Top SECRET 42", "top secret 42"},
      {"empty", "", ""},
      {"accented", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      // Root rules, not Turkish: I with a dot becomes i and a combining dot,
      // and a plain I becomes i, not the dotless one.
      {"dotted capital I lengthens", "\xC4\xB0I", "i\xCC\x87i"},
      {"final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},
      {"ill-formed bytes pass through",
       "A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.text), c.lowered);
  }
}

TEST(UnicodeCaseTest, ALibraryThatCannotServeIsAnErrorNamingIt) {
  EXPECT_TRUE(std::string_view(detail::kUnicodeLibrary).starts_with("libicuuc.so."));
  try {
    detail::load_unicode_api({"libzembric-absent.so.0"});
    FAIL() << "loaded";
  } catch (const util::Error& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("loading libzembric-absent.so.0: "))
        << error.what();
  }
  // The names bound are the versioned ones ICU exports.
  try {
    detail::load_unicode_api({"libc.so.6"});
    FAIL() << "bound";
  } catch (const util::Error& error) {
    EXPECT_TRUE(
        std::string_view(error.what()).starts_with("libc.so.6 has no symbol ucasemap_open_"))
        << error.what();
  }
}

}  // namespace
}  // namespace zembric::platform
