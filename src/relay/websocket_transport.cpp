/*
 * Starts WebSocket connections for the client and the server side by running the matching setup
 * coroutine on the strand that the connection will live on. open_websocket makes a new strand and
 * picks TLS or plain TCP from the URL, while accept_websocket takes over the executor its socket
 * already has. In both, run_on carries the work to that executor and hands the result or the
 * exception back to the caller.
 */
#include "relay/websocket_transport.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/run_on.hpp"
#include "relay/websocket_server.hpp"
#include "relay/websocket_streams.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::relay {

namespace asio = async::asio;

std::optional<unsigned> refused_upgrade_status(const std::exception_ptr& error) {
  if (const auto* refused = util::find_in_chain<UpgradeRefused>(error)) return refused->status();
  return std::nullopt;
}

async::Task<std::shared_ptr<WebSocketConnection>> open_websocket(WebSocketUrl url,
                                                                 std::string authorization,
                                                                 WebSocketLimits limits) {
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool secure = url.secure;
  // This only creates the coroutine. Its body starts when run_on spawns it, so the executor it
  // asks for is the strand.
  auto open = secure
                  ? detail::open_tls_websocket(std::move(url), std::move(authorization), limits)
                  : detail::open_plain_websocket(std::move(url), std::move(authorization), limits);
  // A short token may stay behind in the moved-from string's own buffer.
  util::wipe(authorization);
  co_return co_await async::run_on(strand, std::move(open));
}

async::Task<std::shared_ptr<WebSocketConnection>> accept_websocket(asio::ip::tcp::socket socket,
                                                                   UpgradeDecider decide,
                                                                   WebSocketLimits limits) {
  // Read before the socket is moved into the setup coroutine below.
  asio::any_io_executor strand = socket.get_executor();
  co_return co_await async::run_on(
      strand, detail::accept_plain_websocket(std::move(socket), std::move(decide), limits));
}

}  // namespace zembric::relay
