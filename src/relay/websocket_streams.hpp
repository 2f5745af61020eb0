#pragma once
// The stream types and sides of the WebSocket transport, each compiled in its
// own file (websocket_plain.cpp, websocket_tls.cpp, websocket_plain_server.cpp)
// because Beast with coroutines is expensive to compile. Each function runs on
// the strand that becomes the connection's.

#include <memory>
#include <optional>
#include <string>

#include "relay/websocket_server.hpp"
#include "relay/websocket_transport.hpp"

namespace zembric::relay::detail {

async::Task<std::shared_ptr<WebSocketConnection>> open_plain_websocket(WebSocketUrl url,
                                                                       std::string authorization,
                                                                       WebSocketLimits limits);
async::Task<std::shared_ptr<WebSocketConnection>> open_tls_websocket(WebSocketUrl url,
                                                                     std::string authorization,
                                                                     WebSocketLimits limits);

async::Task<std::shared_ptr<WebSocketConnection>> accept_plain_websocket(
    async::asio::ip::tcp::socket socket, UpgradeDecider decide, WebSocketLimits limits);

}  // namespace zembric::relay::detail
