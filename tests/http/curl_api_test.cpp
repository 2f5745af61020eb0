#include "http/curl_api.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace zembric::http::detail {
namespace {

TEST(CurlApiTest, GnutlsBroughtInByLibcurlFindsTheHookThatSkipsItsOwnInitialisation) {
  // Loads libcurl and what it brings, GnuTLS among them. GnuTLS asks for the
  // hook through the process's global scope, where the program comes first.
  curl_api();
  using Hook = int (*)();
  const auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "_gnutls_global_init_skip"));
  ASSERT_NE(hook, nullptr) << "the program does not export the hook";
  EXPECT_EQ(hook(), 1);
}

}  // namespace
}  // namespace zembric::http::detail
