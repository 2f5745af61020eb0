#pragma once
// A WebSocket connection behind a plain interface. Only the few files that
// implement it include Boost.Beast and Asio SSL; everything else (the relay
// client, its tests, the relay stand-in) sees this header.
//
// Threading: each connection lives on its own strand, executor(). Every member
// call must come from a coroutine running on that strand. One read() and one
// sending call (write_text, write_binary, ping or close) may be in progress at
// the same time; the connection answers the peer's pings and close by itself.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "relay/websocket_url.hpp"
#include "util/error.hpp"

namespace zembric::relay {

struct WebSocketMessage {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  // The data; for a close message, its reason text (often empty).
  std::string payload;

  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

struct WebSocketLimits {
  // TCP connect, TLS and the opening handshake together must finish within
  // this; the closing handshake too. A peer that accepts the TCP connection
  // and then says nothing would otherwise hold the caller for ever.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // read() fails when nothing at all (message, ping, pong or close) arrives
  // for this long while it waits. Zero: no limit.
  std::chrono::milliseconds idle = std::chrono::seconds(75);
};

// The peer answered the opening handshake with an HTTP status instead of
// switching protocols: "HTTP error: <code> <reason>". Callers tell a relay
// without the endpoint (404) from other failures by the status, not the text.
class UpgradeRefused : public util::Error {
 public:
  UpgradeRefused(unsigned status, std::string message)
      : util::Error(std::move(message)), status_(status) {}
  unsigned status() const noexcept { return status_; }

 private:
  unsigned status_;
};

// The status of the refused upgrade somewhere in `error`'s chain, if any.
std::optional<unsigned> refused_upgrade_status(const std::exception_ptr& error);

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The connection's strand.
  virtual async::asio::any_io_executor executor() const = 0;

  // The next text, binary or close message from the peer, in arrival order;
  // nothing once the stream has ended (after a close, or when the peer hung
  // up). Throws util::Error with the transport's error text on a read
  // failure, and when the idle limit passes.
  virtual async::Task<std::optional<WebSocketMessage>> read() = 0;

  // Called on the strand with each ping and pong as it arrives (control
  // messages are taken in while a read() is waiting; the connection has
  // already answered a ping). Set it before the first read().
  virtual void on_control(std::function<void(const WebSocketMessage&)> handler) = 0;

  // The data must stay alive until the call completes. Throws util::Error with
  // the transport's error text.
  virtual async::Task<void> write_text(std::string_view text) = 0;
  virtual async::Task<void> write_binary(std::string_view data) = 0;
  virtual async::Task<void> ping(std::string_view payload) = 0;

  // Sends a close message without a status code and completes the closing
  // handshake (within the handshake limit). Nothing can be sent after it.
  virtual async::Task<void> close() = 0;

  // Drops the connection at once without a closing handshake; calls in
  // progress fail.
  virtual void abort() = 0;
};

// Dials `url` on a fresh strand of the calling coroutine's executor, over TLS
// for wss (certificate and host name verified against the system store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR; SNI sent), with `authorization` as
// the Authorization header when it is not empty. Throws util::Error with the
// transport's error text; a refused upgrade is an UpgradeRefused, and an
// expired handshake limit reads "timed out after <n> ms".
async::Task<std::shared_ptr<WebSocketConnection>> open_websocket(WebSocketUrl url,
                                                                 std::string authorization,
                                                                 WebSocketLimits limits = {});

}  // namespace zembric::relay
