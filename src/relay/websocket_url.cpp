#include "relay/websocket_url.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::relay {

std::string relay_websocket_url(std::string_view relay_url) {
  if (relay_url.starts_with("https://")) {
    return "wss://" + std::string(relay_url.substr(8));
  }
  if (relay_url.starts_with("http://")) {
    return "ws://" + std::string(relay_url.substr(7));
  }
  return std::string(relay_url);
}

WebSocketUrl parse_websocket_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) throw util::Error("URL holds white space or a control character");
  }
  WebSocketUrl parts;
  std::string_view rest;
  if (util::starts_with_ignoring_ascii_case(url, "wss://")) {
    parts.secure = true;
    rest = url.substr(6);
  } else if (util::starts_with_ignoring_ascii_case(url, "ws://")) {
    rest = url.substr(5);
  } else {
    throw util::Error("URL scheme is not ws or wss");
  }

  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto fragment = path.find('#'); fragment != std::string_view::npos) {
    path = path.substr(0, fragment);
  }
  if (authority.find('@') != std::string_view::npos) {
    throw util::Error("URL holds user info, which is not supported");
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw util::Error("URL has an unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) throw util::Error("URL has text after its IPv6 address");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) throw util::Error("URL has no host");

  const std::string_view default_port = parts.secure ? "443" : "80";
  if (port.empty()) {
    port = default_port;
  } else {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      throw util::Error("URL has an invalid port");
    }
  }

  parts.host = std::string(host);
  parts.port = std::string(port);
  parts.target =
      path.empty() || path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  const bool ipv6 = host.find(':') != std::string_view::npos;
  parts.host_header = ipv6 ? "[" + parts.host + "]" : parts.host;
  if (port != default_port) parts.host_header += ":" + parts.port;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && util::starts_with_ignoring_ascii_case(host, "localhost")) return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

}  // namespace zembric::relay
