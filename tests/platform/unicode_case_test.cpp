#include "platform/unicode_case.hpp"

#include <dlfcn.h>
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

bool unicode_library_loaded() {
  void* handle = ::dlopen(detail::kUnicodeLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(UnicodeCaseTest, AsciiTextIsLoweredWithoutLoadingIcu) {
  // Each case runs in a process of its own under CTest; an earlier case of a
  // whole-program run may have loaded ICU already.
  if (unicode_library_loaded()) GTEST_SKIP() << "ICU was loaded by an earlier case";
  // Every ASCII character, so that nothing but A-Z may change.
  std::string text;
  for (int c = 1; c < 0x80; ++c) text += static_cast<char>(c);
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  EXPECT_EQ(unicode_lower(text), lowered);
  EXPECT_FALSE(unicode_library_loaded());
  // ICU itself agrees, once a text needs it.
  EXPECT_EQ(unicode_lower(text + "\xC3\x89"), lowered + "\xC3\xA9");
  EXPECT_TRUE(unicode_library_loaded());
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
