#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/errors.hpp"
#include "http/plaintext_warning.hpp"

namespace zembric::http {
namespace {

TEST(UrlTest, BaseLosesEveryTrailingSlashAndThePathIsAppended) {
  struct Case {
    std::string base;
    std::string path;
    std::string url;
  };
  const std::vector<Case> cases{
      {"https://api.example.com", "/oauth/token", "https://api.example.com/oauth/token"},
      {"https://api.example.com/", "/oauth/token", "https://api.example.com/oauth/token"},
      {"https://api.example.com//", "/oauth/token", "https://api.example.com/oauth/token"},
      {"https://api.example.com/v1///", "/wallet", "https://api.example.com/v1/wallet"},
      // Only trailing slashes go; the rest is used as it is.
      {"https://api.example.com//v1", "/wallet", "https://api.example.com//v1/wallet"},
      {"https://api.example.com", "/wallet/ledger?page=0&size=30",
       "https://api.example.com/wallet/ledger?page=0&size=30"},
      // A path without its leading slash is not glued onto the host.
      {"https://api.example.com/", "wallet", "https://api.example.com/wallet"},
      {"///", "/x", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base << " + " << c.path;
  }
  EXPECT_EQ(trim_base_url("http://127.0.0.1:8080///"), "http://127.0.0.1:8080");
}

TEST(UrlTest, CredentialsInTheUrlAreRedacted) {
  EXPECT_EQ(redact_url("https://user:pa55@api.example.com/x?y=1"),
            "https://<redacted>@api.example.com/x?y=1");
  EXPECT_EQ(redact_url("https://api.example.com/a@b"), "https://api.example.com/a@b");
  EXPECT_EQ(redact_url("not a url"), "not a url");
}

TEST(UrlTest, OnlyAbsoluteHttpAndHttpsUrlsAreAccepted) {
  EXPECT_EQ(parse_service_url("HTTPS://Api.Example.com:8443/x").scheme, "https");
  EXPECT_EQ(parse_service_url("http://[::1]:80/").host, "[::1]");

  const std::vector<std::string> refused{
      "ftp://api.example.com/x",    "file:///etc/passwd",
      "api.example.com/x",          "http://",
      "https://exa mple.com",       "",
      "https://user:secret@:443/x",
  };
  for (const auto& url : refused) {
    try {
      parse_service_url(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportFailure::invalid_request) << url;
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(UrlTest, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases{
      {"localhost", true},    {"LOCALHOST", true},
      {"localhost.", true},   {"api.localhost", true},
      {"127.0.0.1", true},    {"127.255.0.9", true},
      {"[::1]", true},        {"localhost.example", false},
      {"128.0.0.1", false},   {"10.0.0.1", false},
      {"[::2]", false},       {"api.example.com", false},
      {"mylocalhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  }
}

TEST(UrlTest, CredentialsInTheClearAreWarnedAboutOncePerHost) {
  // The memory of warned hosts is process-wide: fresh names for every run.
  static int run = 0;
  const std::string host = "clear-" + std::to_string(++run) + ".example";
  EXPECT_TRUE(warn_if_credentials_in_clear("http://" + host + ":8080/api/x"));
  EXPECT_FALSE(warn_if_credentials_in_clear("http://" + host + ":8080/api/y"));
  EXPECT_FALSE(warn_if_credentials_in_clear("http://" + host + "/other-port"));
  EXPECT_TRUE(warn_if_credentials_in_clear("http://other-" + host + "/"));
  EXPECT_FALSE(warn_if_credentials_in_clear("https://secure-" + host + "/"));
  EXPECT_FALSE(warn_if_credentials_in_clear("http://127.0.0.1:9/"));
  EXPECT_FALSE(warn_if_credentials_in_clear("http://localhost:9/"));
  EXPECT_FALSE(warn_if_credentials_in_clear("http://[::1]:9/"));
}

}  // namespace
}  // namespace zembric::http
