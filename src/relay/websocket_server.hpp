#pragma once
// The server side of the WebSocket transport: serves the opening handshake on
// an accepted socket. The daemon itself never listens; this is what the relay
// stand-in of the tests is built on, so both sides share one tested transport
// while an independent peer checks the client separately.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/websocket_transport.hpp"

namespace zembric::relay {

struct UpgradeRequest {
  std::string target;         // path and query as sent
  std::string authorization;  // the Authorization header, empty when absent
};

// An HTTP answer in place of switching protocols.
struct UpgradeRefusal {
  unsigned status = 404;
  std::string reason = "Not Found";
};

// Sees every upgrade request; an answer refuses it.
using UpgradeDecider = std::function<std::optional<UpgradeRefusal>(const UpgradeRequest&)>;

// Serves the opening handshake on `socket` (plain TCP; a server that needs
// TLS terminates it in front), whose executor must be a strand: it becomes the
// connection's. Gives nothing when `decide` refused the upgrade (the refusal
// has then been sent and the socket closed). Throws util::Error with the
// transport's error text.
async::Task<std::shared_ptr<WebSocketConnection>> accept_websocket(
    async::asio::ip::tcp::socket socket, UpgradeDecider decide, WebSocketLimits limits = {});

}  // namespace zembric::relay
