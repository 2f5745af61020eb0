#include "relay/websocket_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/authorization.hpp"
#include "util/error.hpp"

namespace zembric::relay {
namespace {

TEST(RelayWebSocketUrlTest, MapsOnlyTheExactHttpPrefixes) {
  struct Case {
    std::string relay_url;
    std::string expected;
  };
  // The match is on the exact lower-case prefix with both slashes, so "https:/relay.example" and
  // the empty string come back as they are. Where it does match, only the scheme changes: port,
  // path and query are carried over.
  const Case cases[] = {
      {"https://relay.example/ws/user?x=1", "wss://relay.example/ws/user?x=1"},
      {"http://127.0.0.1:8080/ws/donor", "ws://127.0.0.1:8080/ws/donor"},
      {"wss://relay.example/ws/user", "wss://relay.example/ws/user"},
      {"ws://relay.example/ws/user", "ws://relay.example/ws/user"},
      {"HTTPS://relay.example/ws/user", "HTTPS://relay.example/ws/user"},
      {"https:/relay.example", "https:/relay.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_websocket_url(c.relay_url), c.expected) << c.relay_url;
  }
}

TEST(ParseWebSocketUrlTest, SplitsUsableUrls) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, target, host_header;
  };
  // Parts the URL leaves out get defaults: port 80 for ws, 443 for wss, and "/" as target, so "?q"
  // without a path becomes "/?q". The fragment is dropped. An IPv6 host loses its brackets in
  // `host` but keeps them in `host_header`, where they separate the address from the port.
  const Case cases[] = {
      {"ws://relay.example/ws/user", false, "relay.example", "80", "/ws/user", "relay.example"},
      {"wss://relay.example", true, "relay.example", "443", "/", "relay.example"},
      {"WSS://relay.example:8443/ws/donor?a=b#frag", true, "relay.example", "8443", "/ws/donor?a=b",
       "relay.example:8443"},
      {"ws://127.0.0.1:9000?q", false, "127.0.0.1", "9000", "/?q", "127.0.0.1:9000"},
      {"ws://[::1]:9000/ws/user", false, "::1", "9000", "/ws/user", "[::1]:9000"},
      {"wss://[::1]/x", true, "::1", "443", "/x", "[::1]"},
  };
  for (const auto& c : cases) {
    const auto parts = parse_websocket_url(c.url);
    EXPECT_EQ(parts.secure, c.secure) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.target, c.target) << c.url;
    EXPECT_EQ(parts.host_header, c.host_header) << c.url;
  }
}

TEST(ParseWebSocketUrlTest, RefusesUnusableUrls) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The port rows sit just outside the range 1 to 65535, and "8x" shows that a number with
  // trailing characters is not cut short to 8. White space and line breaks are refused because the
  // target becomes part of the HTTP request, where "\r\n" would begin a new header line.
  const Case cases[] = {
      {"HTTPS://relay.example/ws/user", "URL scheme is not ws or wss"},
      {"ftp://relay.example", "URL scheme is not ws or wss"},
      {"relay.example/ws/user", "URL scheme is not ws or wss"},
      {"ws:///ws/user", "URL has no host"},
      {"ws://:80/ws/user", "URL has no host"},
      {"ws://relay.example:0/", "URL has an invalid port"},
      {"ws://relay.example:65536/", "URL has an invalid port"},
      {"ws://relay.example:8x/", "URL has an invalid port"},
      {"ws://user:pw@relay.example/", "URL holds user info, which is not supported"},
      {"ws://relay.example/ws user", "URL holds white space or a control character"},
      {"ws://relay.example/\r\nX: y", "URL holds white space or a control character"},
      {"ws://[::1/ws", "URL has an unclosed IPv6 address"},
  };
  for (const auto& c : cases) {
    try {
      parse_websocket_url(c.url);
      // Returning normally is the failure here. ADD_FAILURE records it and lets the loop go on, so
      // the remaining rows are still tried.
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.url;
    }
  }
}

TEST(LoopbackHostTest, KnowsWhatStaysOnTheMachine) {
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_TRUE(is_loopback_host("LocalHost"));
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.8.9.10"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_FALSE(is_loopback_host("relay.example"));
  EXPECT_FALSE(is_loopback_host("localhost.example"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST(BearerAuthorizationTest, ChecksTheTokenAsAHeaderValue) {
  struct Case {
    std::string token;
    bool valid;
  };
  // Tab is the one control byte that passes; 0x1F and 0x7F mark the edges of what is refused. The
  // NUL row needs its explicit length of 8: built from the bare literal, the string would end at
  // "nul" and be a valid token.
  const Case cases[] = {
      {"abc.def-ghi_jkl", true},
      {"with space and\ttab", true},
      {"caf\xC3\xA9 \xFF", true},  // bytes from 0x80 up pass untouched
      {"", true},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7F", false},
      {"unit\x1F", false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_EQ(bearer_authorization(c.token), "Bearer " + c.token);
    } else {
      try {
        bearer_authorization(c.token);
        ADD_FAILURE() << "accepted a token with a control byte";
      } catch (const util::Error& e) {
        EXPECT_EQ(std::string(e.what()), "formatting authorization header");
        // The message is fixed and there is no nested error, so the failure says nothing about the
        // token's content.
        EXPECT_EQ(e.cause(), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace zembric::relay
