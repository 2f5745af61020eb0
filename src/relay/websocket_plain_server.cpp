// The server side of the WebSocket transport's setup over plain TCP (the
// relay stand-in of the tests terminates TLS in front of it).

#include "relay/beast_setup.hpp"
#include "relay/websocket_streams.hpp"

namespace zembric::relay::detail {

async::Task<std::shared_ptr<WebSocketConnection>> accept_plain_websocket(
    asio::ip::tcp::socket socket, UpgradeDecider decide, WebSocketLimits limits) {
  send_without_delay(socket);
  auto ws = std::make_shared<PlainStream>(std::move(socket));
  SetupDeadline deadline(ws->get_executor(), limits.handshake, [weak = std::weak_ptr(ws)] {
    if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
  });
  if (!co_await server_handshake(*ws, decide, deadline)) co_return nullptr;
  deadline.finish();
  co_return adopt_plain_stream(std::move(*ws), limits);
}

}  // namespace zembric::relay::detail
