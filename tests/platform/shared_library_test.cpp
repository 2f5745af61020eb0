#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "util/error.hpp"

namespace zembric::platform {
namespace {

TEST(SharedLibraryTest, LoadsTheFirstNameThatOpensAndFindsItsSymbols) {
  const auto library = SharedLibrary::open({"libzembric-absent.so.0", "libc.so.6"});
  EXPECT_EQ(library.name(), "libc.so.6");
  decltype(&std::strlen) length = nullptr;
  library.bind(length, "strlen");
  EXPECT_EQ(length("four"), 4u);
  // An optional symbol is null when absent, rather than an error.
  decltype(&std::strlen) absent = length;
  library.bind_if_present(absent, "zembric_no_such_symbol");
  EXPECT_EQ(absent, nullptr);
  library.bind_if_present(absent, "strlen");
  EXPECT_EQ(absent, length);
}

TEST(SharedLibraryTest, FailuresNameTheLibraryAndTheSymbol) {
  try {
    SharedLibrary::open({"libzembric-absent.so.0", "libzembric-absent.so"});
    FAIL() << "loaded";
  } catch (const util::Error& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("loading libzembric-absent.so.0: "))
        << error.what();
  }
  const auto library = SharedLibrary::open({"libc.so.6"});
  try {
    library.symbol("zembric_no_such_symbol");
    FAIL() << "found";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "libc.so.6 has no symbol zembric_no_such_symbol");
  }
}

}  // namespace
}  // namespace zembric::platform
