#pragma once
// Opening a Beast WebSocket stream: the handshake time limit, the client's
// opening handshake with its bearer header, and the server's. Included only by
// the websocket_*.cpp files; each instantiates it for one stream type and one
// side, then hands the open stream to the traffic code (beast_connection.hpp).

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "relay/websocket_server.hpp"
#include "relay/websocket_transport.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::relay::detail {

namespace asio = async::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// Frames are small and a reply often waits on them: without this, a frame
// written while the peer still holds back its acknowledgement of the last one
// waits for it (up to 40 ms on Linux).
inline void send_without_delay(asio::ip::tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Defined beside the traffic code of each stream type.
std::shared_ptr<WebSocketConnection> adopt_plain_stream(PlainStream&& ws, WebSocketLimits limits);
std::shared_ptr<WebSocketConnection> adopt_tls_stream(TlsStream&& ws,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      WebSocketLimits limits);

inline constexpr auto kSetupAwait = asio::as_tuple(asio::use_awaitable);

// Bounds the whole setup (resolving, TCP, TLS, opening handshake): when the
// limit passes, `expire` drops what is in progress so that it fails, and the
// failure is then reported as the time-out. Lives on the connection's strand.
class SetupDeadline {
 public:
  SetupDeadline(asio::any_io_executor executor, std::chrono::milliseconds limit,
                std::function<void()> expire)
      : state_(std::make_shared<State>(std::move(executor), std::move(expire))), limit_(limit) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](const error_code& error) {
      auto state = weak.lock();
      if (error || !state || state->finished) return;
      state->passed = true;
      state->expire();
    });
  }
  ~SetupDeadline() { finish(); }
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  void finish() {
    state_->finished = true;
    state_->timer.cancel();
  }

  bool passed() const { return state_->passed; }

  // Throws the error of a failed setup step, or the time-out that caused it.
  void check(const error_code& error) const {
    if (!error) return;
    if (state_->passed) throw util::Error(fmt::format("timed out after {} ms", limit_.count()));
    throw util::Error(error.message());
  }

 private:
  struct State {
    State(asio::any_io_executor executor, std::function<void()> e)
        : timer(std::move(executor)), expire(std::move(e)) {}
    asio::steady_timer timer;
    std::function<void()> expire;
    bool passed = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

// Connects to the first of `endpoints` that answers. Each attempt's socket is
// made close-on-exec from the start (Asio opens its own without): a child
// started meanwhile would otherwise hold this process's connection to the
// service for as long as it runs.
inline async::Task<error_code> connect_close_on_exec(
    beast::tcp_stream& stream, const asio::ip::tcp::resolver::results_type& endpoints,
    const SetupDeadline& deadline) {
  error_code error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (deadline.passed()) break;
    auto& socket = stream.socket();
    error_code ignored;
    socket.close(ignored);
    const auto endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                            endpoint.protocol().protocol());
    if (fd < 0) {
      error = error_code(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      continue;
    }
    std::tie(error) = co_await socket.async_connect(endpoint, kSetupAwait);
    if (!error) break;
  }
  co_return error;
}

// "HTTP error: 404 Not Found": an HTTP answer in place of switching protocols.
inline std::string refused_upgrade_text(const websocket::response_type& response) {
  std::string_view reason(response.reason().data(), response.reason().size());
  if (reason.empty()) {
    const auto standard = http::obsolete_reason(response.result());
    reason = std::string_view(standard.data(), standard.size());
  }
  return fmt::format("HTTP error: {} {}", response.result_int(), reason);
}

// The client's opening handshake, with `authorization` (wiped here) as the
// Authorization header when it is not empty.
template <class Stream>
async::Task<void> client_handshake(websocket::stream<Stream>& ws, const WebSocketUrl& url,
                                   std::string authorization, const SetupDeadline& deadline) {
  auto secret = std::make_shared<std::string>(std::move(authorization));
  util::wipe(authorization);
  ws.set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
    if (!secret->empty()) request.set(http::field::authorization, *secret);
  }));
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, url.host_header, url.target, kSetupAwait);
  util::wipe(*secret);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (error == websocket::error::upgrade_declined)
    throw UpgradeRefused(response.result_int(), refused_upgrade_text(response));
  deadline.check(error);
}

// The server's side: reads the upgrade request, lets `decide` refuse it (the
// refusal is sent and the connection closed: false) or accepts it (true).
template <class Stream>
async::Task<bool> server_handshake(websocket::stream<Stream>& ws, const UpgradeDecider& decide,
                                   const SetupDeadline& deadline) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read_size] =
      co_await http::async_read(ws.next_layer(), buffer, request, kSetupAwait);
  deadline.check(read_error);
  UpgradeRequest seen;
  seen.target = std::string(request.target());
  if (const auto found = request.find(http::field::authorization); found != request.end()) {
    seen.authorization = std::string(found->value());
  }
  auto refusal = websocket::is_upgrade(request) ? decide(seen)
                                                : std::optional(UpgradeRefusal{400, "Bad Request"});
  if (refusal) {
    http::response<http::string_body> response{static_cast<http::status>(refusal->status),
                                               request.version()};
    response.reason(refusal->reason);
    response.set(http::field::connection, "close");
    response.body() = refusal->reason;
    response.prepare_payload();
    auto [write_error, written] =
        co_await http::async_write(ws.next_layer(), response, kSetupAwait);
    (void)write_error;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return false;
  }
  auto [accept_error] = co_await ws.async_accept(request, kSetupAwait);
  deadline.check(accept_error);
  co_return true;
}

}  // namespace zembric::relay::detail
