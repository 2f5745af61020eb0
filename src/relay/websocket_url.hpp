#pragma once
// Relay addresses: how a configured relay URL becomes the WebSocket URL the
// client dials, and the parts of that URL a connection needs.

#include <string>
#include <string_view>

namespace zembric::relay {

// The configured relay URL may be the service's HTTP(S) address: "https://"
// becomes "wss://" and "http://" becomes "ws://" (exact, case-sensitive
// prefixes). Any other text is returned unchanged.
std::string relay_websocket_url(std::string_view relay_url);

struct WebSocketUrl {
  bool secure = false;      // wss
  std::string host;         // an IPv6 literal without its brackets
  std::string port;         // the given port, else "80" or "443"
  std::string target;       // path and query; "/" when the URL has none
  std::string host_header;  // the Host value: host (bracketed for IPv6), ":port" unless default
};

// Splits a ws:// or wss:// URL (scheme in any letter case). Throws util::Error
// naming what is wrong: another scheme, no host, a bad port, user info, or
// white space and control characters.
WebSocketUrl parse_websocket_url(std::string_view url);

// "localhost", 127.0.0.0/8 and ::1: addresses that never leave the machine.
bool is_loopback_host(std::string_view host);

}  // namespace zembric::relay
