#pragma once
// The relay client: one WebSocket connection to the service's relay that moves
// frames both ways. connect_relay opens and authenticates it and starts two
// tasks that live as long as it: the writer drains the outgoing queue and
// keeps the link alive with a ping every 25 s; the reader decodes every
// incoming message and queues the frames for the caller. Reconnecting is the
// caller's business.
//
// When either task ends the connection ends for both: the caller then sees
// the end from receive_relay_frame, and every send fails with "relay send
// channel closed".

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "relay/frame_codec.hpp"
#include "relay/websocket_transport.hpp"

namespace zembric::relay {

inline constexpr std::string_view kRelayLogTarget = "daemon_tunnel::relay_client";

// Room in each of the two queues.
inline constexpr std::size_t kRelayQueueCapacity = 64;

// The relay's longest message. A longer one makes the relay drop the whole
// connection, and every task on it with it, so the writer never sends one.
inline constexpr std::size_t kMaxRelayMessageBytes = std::size_t{16} << 20;

// The length of the message that carries `frame`.
std::size_t relay_message_size(const Frame& frame);

struct RelayOptions {
  std::chrono::milliseconds keepalive_period = std::chrono::seconds(25);
  // The keepalive grid's time (tests drive it by hand).
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
  // Connect and handshake limit (30 s) and the reader's idle limit (75 s:
  // three keepalive periods without any answer).
  WebSocketLimits limits;
};

namespace detail {
struct RelayLink;
struct SenderHandle;
}  // namespace detail

// A sending end of the outgoing queue. Copies feed the same writer; when the
// last copy is gone the writer sends what is queued, then closes the
// connection.
class RelaySender {
 public:
  RelaySender() = default;
  explicit RelaySender(std::shared_ptr<detail::SenderHandle> handle) : handle_(std::move(handle)) {}
  // Equal when both feed the same connection.
  friend bool operator==(const RelaySender&, const RelaySender&) = default;

 private:
  friend async::Task<void> send_frame_to_relay(const RelaySender& sender, Frame frame);
  std::shared_ptr<detail::SenderHandle> handle_;
};

// The one receiving end of the incoming queue. Dropping it stops the reader.
class RelayReceiver {
 public:
  RelayReceiver() = default;
  explicit RelayReceiver(std::shared_ptr<detail::RelayLink> link);
  ~RelayReceiver();
  RelayReceiver(RelayReceiver&&) noexcept = default;
  RelayReceiver& operator=(RelayReceiver&& other) noexcept;
  RelayReceiver(const RelayReceiver&) = delete;
  RelayReceiver& operator=(const RelayReceiver&) = delete;

 private:
  friend async::Task<std::optional<Frame>> receive_relay_frame(RelayReceiver& receiver);
  void release();
  std::shared_ptr<detail::RelayLink> link_;
};

struct RelayConnection {
  RelaySender sender;
  RelayReceiver receiver;
};

// Connects to `relay_url` (http, https, ws or wss form, path included:
// "https://" is dialled as "wss://", "http://" as "ws://") with the header
// "Authorization: Bearer <token>", and starts the writer and reader. Fails
// with "building WS request for <ws url>", "formatting authorization header"
// or "WebSocket connect to <ws url>", each over the cause.
async::Task<RelayConnection> connect_relay(std::string relay_url, std::string access_token,
                                           RelayOptions options = {});

// The second half of connect_relay: starts the writer and reader over an open
// connection, on its strand. Tests use it with a scripted connection.
RelayConnection start_relay_tasks(std::shared_ptr<WebSocketConnection> socket,
                                  RelayOptions options = {});

// Queues `frame` for the writer, waiting while the queue is full. Fails with
// "relay send channel closed" (and the frame is dropped) once the writer has
// ended.
async::Task<void> send_frame_to_relay(const RelaySender& sender, Frame frame);

// The next frame in arrival order; nothing once the reader has ended and
// every frame it queued has been taken.
async::Task<std::optional<Frame>> receive_relay_frame(RelayReceiver& receiver);

}  // namespace zembric::relay
