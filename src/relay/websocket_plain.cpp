// The WebSocket transport over plain TCP: the client's setup and the traffic
// of every plain connection (client and server side).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/beast_connection.hpp"
#include "relay/beast_setup.hpp"
#include "relay/websocket_streams.hpp"

namespace zembric::relay::detail {

std::shared_ptr<WebSocketConnection> adopt_plain_stream(PlainStream&& ws, WebSocketLimits limits) {
  // The null pointer fills the place where adopt_tls_stream passes its TLS context; a plain stream
  // has none to keep alive.
  return std::make_shared<BeastConnection<beast::tcp_stream, NoTls>>(nullptr, std::move(ws),
                                                                     limits);
}

async::Task<std::shared_ptr<WebSocketConnection>> open_plain_websocket(WebSocketUrl url,
                                                                       std::string authorization,
                                                                       WebSocketLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<PlainStream>(executor);
  asio::ip::tcp::resolver resolver(executor);
  // One limit covers lookup, connect and upgrade together. On expiry both actions are needed:
  // cancelling the resolver ends a lookup, when no socket is open yet, and closing the socket ends
  // a connect or handshake. The stream is held weakly so that the callback does not prolong its
  // life.
  SetupDeadline deadline(executor, limits.handshake, [&resolver, weak = std::weak_ptr(ws)] {
    resolver.cancel();
    if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
  });
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, kSetupAwait);
  deadline.check(resolve_error);
  deadline.check(co_await connect_close_on_exec(beast::get_lowest_layer(*ws), endpoints, deadline));
  send_without_delay(beast::get_lowest_layer(*ws).socket());
  co_await client_handshake(*ws, url, std::move(authorization), deadline);
  // The limit is for setup alone, so it ends before the stream moves into the connection, which
  // goes on living after this coroutine.
  deadline.finish();
  co_return adopt_plain_stream(std::move(*ws), limits);
}

}  // namespace zembric::relay::detail
