#include "support/relay_standin.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "relay/websocket_server.hpp"
#include "support/relay_tls_front.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

namespace zembric::test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Command {
  enum class Kind { text, binary, ping, close, drop };
  Kind kind = Kind::text;
  std::string payload;
};

using Outbox = asio::experimental::concurrent_channel<void(error_code, Command)>;

// Where the stand-in keeps what it saw; waits are bounded, never sleeps.
class Record {
 public:
  void add(RelayEvent event) {
    {
      std::scoped_lock lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::vector<RelayEvent> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  bool wait_for(const std::function<bool(const std::vector<RelayEvent>&)>& done,
                std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayEvent> events_;
};

// Where the peers find the stand-in's router; shared so that a router can be
// replaced while a peer's callback still runs.
struct RouterSlot {
  std::shared_ptr<RelayRouter> get() const {
    std::scoped_lock lock(mutex);
    return router;
  }
  mutable std::mutex mutex;
  std::shared_ptr<RelayRouter> router;
};

class StandinPeer final : public RelayPeer {
 public:
  StandinPeer(RelayRole role, std::string authorization,
              std::shared_ptr<relay::WebSocketConnection> connection,
              std::shared_ptr<RouterSlot> routers)
      : routers_(std::move(routers)),
        role_(role),
        authorization_(std::move(authorization)),
        connection_(std::move(connection)),
        outbox_(connection_->executor(), 4096),
        resume_(connection_->executor()) {}

  RelayRole role() const override { return role_; }
  std::string authorization() const override { return authorization_; }

  void send_text(std::string text) override { queue({Command::Kind::text, std::move(text)}); }
  void send_binary(std::string data) override { queue({Command::Kind::binary, std::move(data)}); }
  void send_ping(std::string payload) override { queue({Command::Kind::ping, std::move(payload)}); }
  void close() override { queue({Command::Kind::close, {}}); }
  void drop() override { queue({Command::Kind::drop, {}}); }

  void pause_reading() override { paused_ = true; }
  void resume_reading() override {
    paused_ = false;
    asio::post(connection_->executor(), [this] { resume_.cancel(); });
  }

  std::vector<RelayEvent> events() const override { return record_.events(); }
  bool wait_for(std::function<bool(const std::vector<RelayEvent>&)> done,
                std::chrono::milliseconds bound) const override {
    return record_.wait_for(done, bound);
  }

  void forward_to(StandinPeer* target) { forward_to_ = target; }

  void start() {
    asio::co_spawn(connection_->executor(), read_loop(), asio::detached);
    asio::co_spawn(connection_->executor(), write_loop(), asio::detached);
  }

 private:
  void queue(Command command) {
    if (!outbox_.try_send(error_code{}, std::move(command))) {
      throw std::runtime_error("relay stand-in: outbox full or closed");
    }
  }

  asio::awaitable<void> read_loop() {
    auto connection = connection_;
    connection->on_control([this](const relay::WebSocketMessage& control) {
      record_.add({control.kind == relay::WebSocketMessage::Kind::ping ? RelayEvent::Kind::ping
                                                                       : RelayEvent::Kind::pong,
                   control.payload, Clock::now()});
    });
    while (true) {
      while (paused_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(kAwait);
      }
      std::optional<relay::WebSocketMessage> message;
      std::string failure;
      try {
        message = co_await connection->read();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!message) {
        record_.add({RelayEvent::Kind::ended, failure, Clock::now()});
        if (const auto router = routers_->get()) router->ended(*this);
        break;
      }
      using Kind = relay::WebSocketMessage::Kind;
      RelayEvent event{RelayEvent::Kind::text, message->payload, Clock::now()};
      switch (message->kind) {
        case Kind::text:
          break;
        case Kind::binary:
          event.kind = RelayEvent::Kind::binary;
          break;
        case Kind::ping:
          event.kind = RelayEvent::Kind::ping;
          break;
        case Kind::pong:
          event.kind = RelayEvent::Kind::pong;
          break;
        case Kind::close:
          event.kind = RelayEvent::Kind::close;
          break;
      }
      record_.add(event);
      if (StandinPeer* target = forward_to_;
          target && (message->kind == Kind::text || message->kind == Kind::binary)) {
        target->queue({message->kind == Kind::text ? Command::Kind::text : Command::Kind::binary,
                       std::move(message->payload)});
      } else if (message->kind == Kind::text) {
        if (const auto router = routers_->get()) router->received(*this, message->payload);
      }
    }
  }

  asio::awaitable<void> write_loop() {
    auto connection = connection_;
    while (true) {
      auto [error, command] = co_await outbox_.async_receive(kAwait);
      if (error) co_return;
      try {
        switch (command.kind) {
          case Command::Kind::text:
            co_await connection->write_text(command.payload);
            break;
          case Command::Kind::binary:
            co_await connection->write_binary(command.payload);
            break;
          case Command::Kind::ping:
            co_await connection->ping(command.payload);
            break;
          case Command::Kind::close:
            co_await connection->close();
            co_return;
          case Command::Kind::drop:
            connection->abort();
            co_return;
        }
      } catch (const std::exception&) {
        // The client went away; what it saw is in the record.
        co_return;
      }
    }
  }

  std::shared_ptr<RouterSlot> routers_;
  RelayRole role_;
  std::string authorization_;
  std::shared_ptr<relay::WebSocketConnection> connection_;
  Outbox outbox_;
  asio::steady_timer resume_;  // on the connection's strand
  std::atomic<bool> paused_{false};
  std::atomic<StandinPeer*> forward_to_{nullptr};
  Record record_;
};

}  // namespace

std::vector<std::string> RelayPeer::texts() const {
  std::vector<std::string> texts;
  for (const auto& event : events()) {
    if (event.kind == RelayEvent::Kind::text) texts.push_back(event.payload);
  }
  return texts;
}

bool RelayPeer::wait_for_count(RelayEvent::Kind kind, std::size_t count,
                               std::chrono::milliseconds bound) const {
  return wait_for(
      [&](const std::vector<RelayEvent>& events) {
        std::size_t seen = 0;
        for (const auto& event : events) seen += event.kind == kind ? 1 : 0;
        return seen >= count;
      },
      bound);
}

struct RelayStandin::Impl {
  explicit Impl(RelayStandinOptions given) : options(std::move(given)), acceptor(io) {
    listen();
    thread = std::thread([this] { io.run(); });
  }

  Impl(Hosted host, RelayStandinOptions given)
      : options(std::move(given)), acceptor(io), plain_port(host.port) {
    keep_running.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  void listen() {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    plain_port = acceptor.local_endpoint().port();
    if (options.tls) {
      const TestPki pki = make_test_pki(options.certificate_names);
      ca_path = pki_dir.path() / "ca.pem";
      write_file(ca_path, pki.ca_certificate_pem);
      front.emplace(io, plain_port, pki.server_certificate_pem, pki.server_key_pem);
    }
    accept_next();
  }

  void adopt(int native_socket) {
    auto strand = asio::make_strand(io);
    tcp::socket socket(strand, tcp::v4(), native_socket);
    {
      std::scoped_lock lock(mutex);
      ++accepted;
    }
    asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
  }

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    // Peers go before the io_context they live on (member order).
  }

  void accept_next() {
    acceptor.async_accept(asio::make_strand(io), [this](error_code error, tcp::socket socket) {
      if (error) return;
      // Not inherited by the processes a test starts: a dropped connection
      // must end for the client too.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      bool stall;
      {
        std::scoped_lock lock(mutex);
        ++accepted;
        stall = stalling;
        if (stall) stalled.push_back(std::move(socket));
      }
      if (!stall) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
      }
      accept_next();
    });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::optional<RelayRole> role;
    std::string authorization;
    relay::WebSocketLimits limits;
    limits.idle = std::chrono::milliseconds(0);
    std::shared_ptr<relay::WebSocketConnection> connection;
    try {
      connection = co_await relay::accept_websocket(
          std::move(socket),
          [&](const relay::UpgradeRequest& request) -> std::optional<relay::UpgradeRefusal> {
            std::scoped_lock lock(mutex);
            upgrades.push_back({request.target, request.authorization});
            const auto path = std::string_view(request.target).substr(0, request.target.find('?'));
            if (refusal && !restored_paths.contains(path)) return refusal;
            if (path == "/ws/user") {
              role = RelayRole::user;
            } else if (path == "/ws/donor") {
              role = RelayRole::donor;
            } else {
              return relay::UpgradeRefusal{404, "Not Found"};
            }
            const std::string_view given = request.authorization;
            const bool bearer = given.starts_with("Bearer ");
            const bool accepted = options.accepts_token
                                      ? bearer && options.accepts_token(given.substr(7))
                                      : request.authorization == "Bearer " + options.access_token;
            if (!accepted) {
              return relay::UpgradeRefusal{401, "Unauthorized"};
            }
            authorization = request.authorization;
            return std::nullopt;
          },
          limits);
    } catch (const std::exception&) {
      co_return;  // the client gave up during the handshake
    }
    changed.notify_all();
    if (!connection) co_return;
    auto peer = std::make_unique<StandinPeer>(*role, authorization, connection, routers);
    StandinPeer* started = peer.get();
    {
      std::scoped_lock lock(mutex);
      peers.push_back(std::move(peer));
      unclaimed.push_back(started);
    }
    if (const auto router = routers->get()) router->connected(*started);
    started->start();
    changed.notify_all();
  }

  RelayStandinOptions options;
  std::shared_ptr<RouterSlot> routers = std::make_shared<RouterSlot>();
  TempDir pki_dir;
  std::filesystem::path ca_path;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t plain_port = 0;
  std::optional<TlsFront> front;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<relay::UpgradeRefusal> refusal;
  std::set<std::string, std::less<>> restored_paths;  // upgraded despite the refusal
  bool stalling = false;
  std::size_t accepted = 0;
  std::vector<tcp::socket> stalled;
  std::vector<Upgrade> upgrades;
  std::vector<std::unique_ptr<StandinPeer>> peers;
  std::deque<StandinPeer*> unclaimed;
  std::thread thread;
};

RelayStandin::RelayStandin(RelayStandinOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RelayStandin::RelayStandin(Hosted host, RelayStandinOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

RelayStandin::~RelayStandin() = default;

void RelayStandin::adopt_connection(int native_socket) {
  impl_->adopt(native_socket);
}

std::string RelayStandin::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

std::uint16_t RelayStandin::port() const {
  return impl_->front ? impl_->front->port() : impl_->plain_port;
}

const std::filesystem::path& RelayStandin::ca_file() const {
  return impl_->ca_path;
}

void RelayStandin::refuse_upgrades(unsigned status, std::string reason) {
  std::scoped_lock lock(impl_->mutex);
  impl_->refusal = relay::UpgradeRefusal{status, std::move(reason)};
  impl_->restored_paths.clear();
}

void RelayStandin::stall_connections() {
  std::scoped_lock lock(impl_->mutex);
  impl_->stalling = true;
}

void RelayStandin::cut() {
  std::scoped_lock lock(impl_->mutex);
  impl_->refusal = relay::UpgradeRefusal{503, "Service Unavailable"};
  impl_->restored_paths.clear();
  for (const auto& peer : impl_->peers) {
    try {
      peer->drop();
    } catch (const std::exception&) {
      // Over already: its outbox is closed.
    }
  }
}

void RelayStandin::restore() {
  std::scoped_lock lock(impl_->mutex);
  impl_->refusal.reset();
  impl_->restored_paths.clear();
}

void RelayStandin::restore(std::string path) {
  std::scoped_lock lock(impl_->mutex);
  impl_->restored_paths.insert(std::move(path));
}

std::vector<RelayStandin::Upgrade> RelayStandin::upgrades() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->upgrades;
}

std::size_t RelayStandin::accepted_connections() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->accepted;
}

RelayPeer* RelayStandin::next_peer(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, bound, [&] { return !impl_->unclaimed.empty(); })) {
    return nullptr;
  }
  RelayPeer* peer = impl_->unclaimed.front();
  impl_->unclaimed.pop_front();
  return peer;
}

void RelayStandin::pair(RelayPeer& user, RelayPeer& donor) {
  static_cast<StandinPeer&>(user).forward_to(&static_cast<StandinPeer&>(donor));
  static_cast<StandinPeer&>(donor).forward_to(&static_cast<StandinPeer&>(user));
}

void RelayStandin::echo(RelayPeer& peer) {
  static_cast<StandinPeer&>(peer).forward_to(&static_cast<StandinPeer&>(peer));
}

void RelayStandin::set_router(std::shared_ptr<RelayRouter> router) {
  std::scoped_lock lock(impl_->routers->mutex);
  impl_->routers->router = std::move(router);
}

void RelayStandin::accept_tokens(std::function<bool(std::string_view token)> accepts) {
  std::scoped_lock lock(impl_->mutex);
  impl_->options.accepts_token = std::move(accepts);
}

}  // namespace zembric::test
