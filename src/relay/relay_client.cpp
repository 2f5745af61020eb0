#include "relay/relay_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <set>
#include <utility>

#include "log/log.hpp"
#include "relay/authorization.hpp"
#include "relay/websocket_url.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::relay {

namespace asio = async::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace detail {

// A queue item; nothing is the end marker of the incoming queue. (Closing an
// Asio channel would discard what is still buffered.)
using FrameQueue = asio::experimental::concurrent_channel<void(error_code, std::optional<Frame>)>;

// What the writer, the reader, the senders and the receiver share.
struct RelayLink {
  RelayLink(std::shared_ptr<WebSocketConnection> s, RelayOptions o)
      : socket(std::move(s)),
        options(o),
        outgoing(socket->executor(), kRelayQueueCapacity),
        incoming(socket->executor(), kRelayQueueCapacity),
        keepalive(socket->executor()),
        writer_stopped(socket->executor()) {}

  std::shared_ptr<WebSocketConnection> socket;
  RelayOptions options;
  FrameQueue outgoing;
  FrameQueue incoming;
  // Set when the last sender is gone; every frame it sent is queued by then.
  std::atomic<bool> senders_gone{false};

  // Used on the connection's strand only.
  asio::steady_timer keepalive;  // the reader cancels it to wake the writer
  bool reader_done = false;
  asio::steady_timer writer_stopped;  // the writer cancels it when it has stopped
  bool writer_done = false;
};

// Makes a writer waiting for its next tick look at the queue again.
inline void wake_writer(const std::shared_ptr<RelayLink>& link) {
  asio::post(link->socket->executor(), [link] { link->keepalive.cancel(); });
}

// Shared by every copy of a RelaySender; its end is the end of all senders.
struct SenderHandle {
  explicit SenderHandle(std::shared_ptr<RelayLink> l) : link(std::move(l)) {}
  ~SenderHandle() {
    link->senders_gone = true;
    wake_writer(link);
  }
  SenderHandle(const SenderHandle&) = delete;
  SenderHandle& operator=(const SenderHandle&) = delete;

  std::shared_ptr<RelayLink> link;
};

}  // namespace detail

namespace {

using detail::RelayLink;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A plain ws:// address to another machine carries the bearer token in the
// clear. Allowed (development relays), but said once per host and process.
void warn_if_token_in_clear(const WebSocketUrl& url, const std::string& ws_url) {
  if (url.secure || is_loopback_host(url.host)) return;
  static std::mutex mutex;
  static std::set<std::string> warned_hosts;
  {
    std::scoped_lock lock(mutex);
    if (!warned_hosts.insert(url.host).second) return;
  }
  ZLOG_WARN(kRelayLogTarget, "relay address is plain ws: the access token travels unencrypted",
            {"url", ws_url});
}

enum class WriterEventKind { keepalive_tick, frame, queue_closed, reader_ended };

struct WriterEvent {
  WriterEventKind kind;
  std::optional<Frame> frame;
};

// Keepalive ticks come first, so a busy queue cannot starve the pings.
// Runs on the connection's strand.
async::Task<WriterEvent> next_relay_writer_event(RelayLink& link, Clock::time_point next_tick) {
  std::optional<Frame> taken;
  const auto take = [&](error_code error, std::optional<Frame> item) {
    if (!error) taken = std::move(item);
  };
  while (true) {
    if (link.reader_done) co_return WriterEvent{WriterEventKind::reader_ended, {}};
    if (Clock::now() >= next_tick) co_return WriterEvent{WriterEventKind::keepalive_tick, {}};
    if (link.outgoing.try_receive(take)) {
      if (taken) co_return WriterEvent{WriterEventKind::frame, std::move(taken)};
      co_return WriterEvent{WriterEventKind::queue_closed, {}};
    }
    if (link.senders_gone) {
      // Every frame of the senders was queued before the flag was set.
      if (link.outgoing.try_receive(take) && taken) {
        co_return WriterEvent{WriterEventKind::frame, std::move(taken)};
      }
      co_return WriterEvent{WriterEventKind::queue_closed, {}};
    }
    // Wait for the tick; senders and the reader wake us earlier by
    // cancelling the wait. (Waiting on the queue in a select instead would
    // cancel a channel receive, which in Asio 1.81 leaves a buffered channel
    // without its buffer.)
    link.keepalive.expires_at(next_tick);
    co_await link.keepalive.async_wait(kAwait);
    // The tick is due, a frame came, or the reader ended: look again.
  }
}

// Ends the writer's side: senders fail from now on, frames still queued are
// counted and dropped, and the connection is closed, which ends the reader.
async::Task<void> stop_relay_writer(RelayLink& link) {
  std::size_t dropped = 0;
  while (link.outgoing.try_receive([&](error_code, std::optional<Frame> item) {
    if (item) ++dropped;
  })) {
  }
  link.outgoing.close();
  link.writer_done = true;
  link.writer_stopped.cancel();
  if (dropped > 0) {
    ZLOG_WARN(kRelayLogTarget,
              fmt::format("relay writer stopped with {} queued frames dropped", dropped),
              {"dropped", dropped});
  }
  bool closed = true;
  try {
    co_await link.socket->close();
  } catch (...) {
    closed = false;
  }
  if (!closed) link.socket->abort();
}

async::Task<void> run_relay_writer(std::shared_ptr<RelayLink> link) {
  auto& socket = *link->socket;
  const auto period = link->options.keepalive_period;
  const auto start = Clock::now();
  // The first tick is due at once and taken here: the first ping goes out
  // one period after the start.
  auto next_tick = start + period;
  while (true) {
    auto event = co_await next_relay_writer_event(*link, next_tick);
    if (event.kind == WriterEventKind::keepalive_tick) {
      std::string failure;
      try {
        co_await socket.ping({});
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        ZLOG_WARN(kRelayLogTarget, fmt::format("relay keepalive ping failed: {}", failure));
        break;
      }
      ZLOG_DEBUG(kRelayLogTarget, "relay keepalive ping sent");
      // Missed ticks are dropped: the next one is the next point of the grid
      // counted from the start.
      const auto elapsed = Clock::now() - start;
      next_tick = start + period * (elapsed / period + 1);
      continue;
    }
    if (event.kind != WriterEventKind::frame) break;

    WsMessage message;
    try {
      message = encode_relay_frame(*event.frame);
    } catch (const std::exception& e) {
      ZLOG_WARN(kRelayLogTarget, fmt::format("frame encode error: {}", e.what()));
      continue;
    }
    std::string failure;
    try {
      co_await socket.write_text(message.data);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      ZLOG_WARN(kRelayLogTarget, fmt::format("relay write error: {}", failure));
      break;
    }
  }
  co_await stop_relay_writer(*link);
}

WsMessage to_ws_message(WebSocketMessage message) {
  using Kind = WebSocketMessage::Kind;
  switch (message.kind) {
    case Kind::text:
      return {WsMessage::Kind::text, std::move(message.payload)};
    case Kind::binary:
      return {WsMessage::Kind::binary, std::move(message.payload)};
    case Kind::ping:
      return {WsMessage::Kind::ping, std::move(message.payload)};
    case Kind::pong:
      return {WsMessage::Kind::pong, std::move(message.payload)};
    case Kind::close:
      return {WsMessage::Kind::close, std::move(message.payload)};
  }
  return {WsMessage::Kind::raw, std::move(message.payload)};
}

async::Task<void> run_relay_reader(std::shared_ptr<RelayLink> link) {
  auto& socket = *link->socket;
  socket.on_control([](const WebSocketMessage& control) {
    if (control.kind == WebSocketMessage::Kind::ping) {
      // The transport has answered it.
      ZLOG_DEBUG(kRelayLogTarget,
                 fmt::format("relay ping received ({} bytes)", control.payload.size()));
    } else {
      ZLOG_DEBUG(kRelayLogTarget, "relay pong received (keepalive ack)");
    }
  });
  bool receiver_gone = false;
  bool broken = false;  // read error or end of stream: a write could hang
  while (true) {
    std::optional<WebSocketMessage> message;
    std::string failure;
    try {
      message = co_await socket.read();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    }
    if (!failure.empty()) {
      ZLOG_WARN(kRelayLogTarget, fmt::format("relay read error: {}", failure));
      broken = true;
      break;
    }
    if (!message) {  // end of the stream
      broken = true;
      break;
    }
    if (message->kind == WebSocketMessage::Kind::close) {
      ZLOG_INFO(kRelayLogTarget, "relay closed the connection");
      break;
    }
    std::optional<Frame> frame;
    try {
      frame = decode_relay_message(to_ws_message(std::move(*message)));
    } catch (const std::exception& e) {
      // Only the outermost text: the cause may quote the message's content.
      ZLOG_WARN(kRelayLogTarget, fmt::format("frame decode error: {}", e.what()));
      continue;
    }
    auto [error] = co_await link->incoming.async_send(error_code{}, std::move(frame), kAwait);
    if (error) {
      receiver_gone = true;
      break;
    }
  }
  // The connection ends for both tasks. The caller sees the end only once the
  // writer has stopped, so that from then on every send fails.
  link->reader_done = true;
  link->keepalive.cancel();
  if (broken) socket.abort();
  if (receiver_gone) co_return;
  while (!link->writer_done) {
    link->writer_stopped.expires_at(asio::steady_timer::time_point::max());
    co_await link->writer_stopped.async_wait(kAwait);
  }
  co_await link->incoming.async_send(error_code{}, std::nullopt, kAwait);
}

}  // namespace

RelayReceiver::RelayReceiver(std::shared_ptr<detail::RelayLink> link) : link_(std::move(link)) {}

RelayReceiver::~RelayReceiver() {
  release();
}

RelayReceiver& RelayReceiver::operator=(RelayReceiver&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
  }
  return *this;
}

void RelayReceiver::release() {
  // The reader's next hand-over fails and it stops.
  if (link_) link_->incoming.close();
  link_.reset();
}

async::Task<RelayConnection> connect_relay(std::string relay_url, std::string access_token,
                                           RelayOptions options) {
  const std::string ws_url = relay_websocket_url(relay_url);
  WebSocketUrl url;
  try {
    url = parse_websocket_url(ws_url);
  } catch (...) {
    util::wipe(access_token);
    util::rethrow_with_context(fmt::format("building WS request for {}", ws_url));
  }
  std::string authorization;
  try {
    authorization = bearer_authorization(access_token);
  } catch (...) {
    util::wipe(access_token);
    throw;
  }
  util::wipe(access_token);
  warn_if_token_in_clear(url, ws_url);

  std::shared_ptr<WebSocketConnection> socket;
  std::exception_ptr failure;
  try {
    socket = co_await open_websocket(std::move(url), std::move(authorization), options.limits);
  } catch (...) {
    failure = std::current_exception();
  }
  util::wipe(authorization);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // Cancellation of the caller is not a connect failure.
      if (e.code() == asio::error::operation_aborted) throw;
      util::rethrow_with_context(fmt::format("WebSocket connect to {}", ws_url));
    } catch (...) {
      util::rethrow_with_context(fmt::format("WebSocket connect to {}", ws_url));
    }
  }
  ZLOG_INFO(kRelayLogTarget, fmt::format("connected to relay at {}", ws_url));
  co_return start_relay_tasks(std::move(socket), options);
}

RelayConnection start_relay_tasks(std::shared_ptr<WebSocketConnection> socket,
                                  RelayOptions options) {
  auto executor = socket->executor();
  auto link = std::make_shared<RelayLink>(std::move(socket), options);
  asio::co_spawn(executor, run_relay_writer(link), asio::detached);
  asio::co_spawn(executor, run_relay_reader(link), asio::detached);
  return RelayConnection{RelaySender(std::make_shared<detail::SenderHandle>(link)),
                         RelayReceiver(link)};
}

async::Task<void> send_frame_to_relay(const RelaySender& sender, Frame frame) {
  if (!sender.handle_) throw util::Error("relay send channel closed");
  const auto& link = sender.handle_->link;
  auto [error] = co_await link->outgoing.async_send(error_code{},
                                                    std::optional<Frame>(std::move(frame)), kAwait);
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) throw util::Error("relay send channel closed");
  detail::wake_writer(link);
}

async::Task<std::optional<Frame>> receive_relay_frame(RelayReceiver& receiver) {
  if (!receiver.link_) co_return std::nullopt;
  auto [error, item] = co_await receiver.link_->incoming.async_receive(kAwait);
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error || !item) {
    // The end: every later call gives it at once.
    receiver.release();
    co_return std::nullopt;
  }
  co_return std::move(item);
}

}  // namespace zembric::relay
