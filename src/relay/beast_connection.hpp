#pragma once
// The WebSocket transport over Boost.Beast, generic in the stream beneath the
// WebSocket layer, for the traffic of an open connection. Included only by
// websocket_plain.cpp and websocket_tls_traffic.cpp, which instantiate it for
// one stream type each: never include it anywhere else (each instantiation
// costs most of a minute of compile time).

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relay/websocket_transport.hpp"
#include "util/error.hpp"

namespace zembric::relay::detail {

namespace asio = async::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The transport's error text for a failed operation: the system's message,
// without the source location that system_error::what() appends.
[[noreturn]] inline void throw_transport_error(const error_code& error) {
  throw util::Error(error.message());
}

struct NoTls {};

// `Stream` is the layer beneath the WebSocket: beast::tcp_stream, or an SSL
// stream over one. `Tls` lives before the stream because the SSL stream keeps
// a reference to its context.
template <class Stream, class Tls>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream, Tls>> {
 public:
  // Takes over a stream whose opening handshake is done.
  BeastConnection(std::shared_ptr<Tls> tls, websocket::stream<Stream>&& ws, WebSocketLimits limits)
      : tls_(std::move(tls)),
        ws_(std::move(ws)),
        executor_(ws_.get_executor()),
        deadline_(executor_),
        limits_(limits) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      control_arrived(kind, std::string(payload.data(), payload.size()));
    });
    // Beast's own timer bounds only the closing handshake; idle time is
    // watched by read() and keepalive pings belong to the caller.
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = limits_.handshake;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
  }

  asio::any_io_executor executor() const override { return executor_; }

  void on_control(std::function<void(const WebSocketMessage&)> handler) override {
    control_handler_ = std::move(handler);
  }

  async::Task<std::optional<WebSocketMessage>> read() override {
    if (pending_.empty() && !ended_) {
      reading_ = true;
      arm_deadline(limits_.idle);
      buffer_.clear();
      auto [error, size] = co_await ws_.async_read(buffer_, kAwait);
      reading_ = false;
      disarm_deadline();
      if (!error) {
        pending_.push_back(
            {ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
             beast::buffers_to_string(buffer_.data())});
      } else if (close_sent_ &&
                 (error == websocket::error::closed || error == asio::error::operation_aborted)) {
        // Our close() took in the peer's answer while this read waited.
        ended_ = true;
        if (pending_.empty() || pending_.back().kind != WebSocketMessage::Kind::close) {
          pending_.push_back({WebSocketMessage::Kind::close, ws_.reason().reason.c_str()});
        }
      } else if (error == websocket::error::closed || error == asio::error::eof) {
        // After a close message (already queued by on_control) or when the
        // peer simply hung up.
        ended_ = true;
      } else if (deadline_passed_) {
        ended_ = true;
        throw util::Error(fmt::format("nothing received for {} ms", limits_.idle.count()));
      } else {
        ended_ = true;
        throw_transport_error(error);
      }
    }
    if (pending_.empty()) co_return std::nullopt;
    auto next = std::move(pending_.front());
    pending_.pop_front();
    co_return next;
  }

  async::Task<void> write_text(std::string_view text) override {
    ws_.text(true);
    auto [error, size] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwait);
    if (error) throw_transport_error(error);
  }

  async::Task<void> write_binary(std::string_view data) override {
    ws_.binary(true);
    auto [error, size] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kAwait);
    if (error) throw_transport_error(error);
  }

  async::Task<void> ping(std::string_view payload) override {
    websocket::ping_data data;
    if (payload.size() > data.max_size()) throw util::Error("ping payload too large");
    data.assign(payload.data(), payload.size());
    auto [error] = co_await ws_.async_ping(data, kAwait);
    if (error) throw_transport_error(error);
  }

  async::Task<void> close() override {
    close_sent_ = true;
    auto [error] = co_await ws_.async_close(websocket::close_reason{}, kAwait);
    if (error) throw_transport_error(error);
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void control_arrived(websocket::frame_type kind, std::string payload) {
    using Kind = WebSocketMessage::Kind;
    switch (kind) {
      case websocket::frame_type::ping:
        if (control_handler_) control_handler_({Kind::ping, std::move(payload)});
        break;
      case websocket::frame_type::pong:
        if (control_handler_) control_handler_({Kind::pong, std::move(payload)});
        break;
      case websocket::frame_type::close:
        // read() completes with the end; it delivers the close then.
        pending_.push_back({Kind::close, std::string(ws_.reason().reason.c_str())});
        break;
    }
    // Any traffic proves the peer alive.
    if (reading_) arm_deadline(limits_.idle);
  }

  // The idle limit of read(). When it passes it drops the socket, which fails
  // the read in progress.
  void arm_deadline(std::chrono::milliseconds limit) {
    deadline_passed_ = false;
    if (limit.count() <= 0) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = this->weak_from_this()](const error_code& error) {
      if (error) return;
      auto self = weak.lock();
      // A wait that completed just as the deadline was moved is stale.
      if (!self || self->deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
      self->deadline_passed_ = true;
      self->abort();
    });
  }

  void disarm_deadline() { deadline_.cancel(); }

  std::shared_ptr<Tls> tls_;
  websocket::stream<Stream> ws_;
  asio::any_io_executor executor_;
  asio::steady_timer deadline_;
  WebSocketLimits limits_;
  beast::flat_buffer buffer_;
  std::deque<WebSocketMessage> pending_;
  std::function<void(const WebSocketMessage&)> control_handler_;
  bool deadline_passed_ = false;
  bool reading_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
};

}  // namespace zembric::relay::detail
