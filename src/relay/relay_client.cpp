#include "relay/relay_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <set>
#include <utility>

#include "async/event.hpp"
#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "log/log.hpp"
#include "relay/authorization.hpp"
#include "relay/websocket_url.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::relay {

namespace asio = async::asio;
using boost::system::error_code;

namespace detail {

// A queue item; nothing is the end marker of the incoming queue. (Closing an
// Asio channel would discard what is still buffered.)
using FrameQueue = asio::experimental::concurrent_channel<void(error_code, std::optional<Frame>)>;

// What the writer, the reader, the senders and the receiver share. The link
// owns the writer and the reader; they end together when the connection
// ends, whichever side ends it.
struct RelayLink {
  RelayLink(std::shared_ptr<WebSocketConnection> s, RelayOptions o)
      : socket(std::move(s)),
        options(std::move(o)),
        outgoing(socket->executor(), kRelayQueueCapacity),
        incoming(socket->executor(), kRelayQueueCapacity),
        tasks(socket->executor()) {}

  std::shared_ptr<WebSocketConnection> socket;
  RelayOptions options;
  FrameQueue outgoing;
  FrameQueue incoming;
  // Set when the last sender is gone; every frame it sent is queued by then.
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> tick_due{false};
  std::atomic<bool> reader_done{false};
  // Set by whatever gives the writer something to do: a queued frame, the
  // last sender going, a keepalive tick, the reader's end.
  async::Event writer_wake;
  async::Event writer_stopped;
  async::TaskGroup tasks;
};

// Shared by every copy of a RelaySender; its end is the end of all senders.
struct SenderHandle {
  explicit SenderHandle(std::shared_ptr<RelayLink> l) : link(std::move(l)) {}
  ~SenderHandle() {
    link->senders_gone = true;
    link->writer_wake.set();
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

// Raises a tick on the keepalive grid (one period apart, counted from the
// start). The timer is armed once per tick, never by traffic. A writer busy
// past several ticks finds one tick due: it catches up once, then the grid
// goes on.
async::Task<void> run_keepalive_ticker(std::shared_ptr<RelayLink> link) {
  const auto& clock = *link->options.clock;
  const auto period = link->options.keepalive_period;
  const auto start = clock.now();
  auto next_tick = start + period;
  while (true) {
    co_await clock.sleep_until(next_tick);
    link->tick_due = true;
    link->writer_wake.set();
    const auto elapsed = clock.now() - start;
    next_tick = start + period * (elapsed / period + 1);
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
  link.writer_stopped.set();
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

// Sends queued frames and keepalive pings until the reader ends, the last
// sender is gone and the queue is empty, or a write fails. A due ping goes
// before the next frame, so a busy queue cannot starve the pings.
async::Task<void> write_relay_frames(RelayLink& link) {
  auto& socket = *link.socket;
  while (true) {
    // Reset before looking, so that a wake-up while we look is not lost.
    link.writer_wake.reset();
    if (link.reader_done) co_return;
    if (link.tick_due.exchange(false)) {
      auto pinged = co_await async::capture(socket.ping({}));
      if (!pinged) {
        ZLOG_WARN(kRelayLogTarget, fmt::format("relay keepalive ping failed: {}",
                                               util::outermost_message(pinged.error())));
        co_return;
      }
      ZLOG_DEBUG(kRelayLogTarget, "relay keepalive ping sent");
      continue;
    }
    // Read before the queue: once it is set, every frame is queued.
    const bool last_sender_gone = link.senders_gone;
    std::optional<Frame> frame;
    bool queue_closed = false;
    const bool took = link.outgoing.try_receive([&](error_code error, std::optional<Frame> item) {
      if (error || !item) {
        queue_closed = true;
      } else {
        frame = std::move(item);
      }
    });
    if (!took) {
      if (last_sender_gone) co_return;
      co_await link.writer_wake.wait();
      continue;
    }
    if (queue_closed) co_return;

    WsMessage message;
    try {
      message = encode_relay_frame(*frame);
    } catch (const std::exception& e) {
      ZLOG_WARN(kRelayLogTarget, fmt::format("frame encode error: {}", e.what()));
      continue;
    }
    if (message.data.size() > kMaxRelayMessageBytes) {
      ZLOG_WARN(kRelayLogTarget, "frame larger than the relay's message limit dropped",
                {"bytes", message.data.size()}, {"limit", kMaxRelayMessageBytes});
      continue;
    }
    auto written = co_await async::capture(socket.write_text(message.data));
    if (!written) {
      ZLOG_WARN(kRelayLogTarget,
                fmt::format("relay write error: {}", util::outermost_message(written.error())));
      co_return;
    }
  }
}

async::Task<void> run_relay_writer(std::shared_ptr<RelayLink> link) {
  async::TaskGroup keepalive(link->socket->executor());
  keepalive.spawn(run_keepalive_ticker(link));
  auto wrote = co_await async::capture(write_relay_frames(*link));
  co_await keepalive.stop();
  co_await stop_relay_writer(*link);
  wrote.rethrow_if_failed();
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
  link->writer_wake.set();
  if (broken) socket.abort();
  if (receiver_gone) co_return;
  co_await link->writer_stopped.wait();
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
  auto link = std::make_shared<RelayLink>(std::move(socket), std::move(options));
  link->tasks.spawn(executor, run_relay_writer(link));
  link->tasks.spawn(executor, run_relay_reader(link));
  return RelayConnection{RelaySender(std::make_shared<detail::SenderHandle>(link)),
                         RelayReceiver(link)};
}

std::size_t relay_message_size(const Frame& frame) {
  return encode_relay_frame(frame).data.size();
}

async::Task<void> send_frame_to_relay(const RelaySender& sender, Frame frame) {
  if (!sender.handle_) throw util::Error("relay send channel closed");
  const auto& link = sender.handle_->link;
  auto [error] = co_await link->outgoing.async_send(error_code{},
                                                    std::optional<Frame>(std::move(frame)), kAwait);
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) throw util::Error("relay send channel closed");
  link->writer_wake.set();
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
