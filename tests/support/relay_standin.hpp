#pragma once
// A scriptable local stand-in of the service's WebSocket relay: it listens on
// 127.0.0.1 (optionally behind TLS with a CA made for the test), accepts
// upgrades on "/ws/user" and "/ws/donor" with the expected bearer token,
// records everything each connection receives (raw message text, pings,
// pongs, close) with its arrival time, and lets the test send messages and
// pings, close or drop a connection, stop reading from it, refuse upgrades
// with an HTTP status, or stall connections before the upgrade. A user and a
// donor connection can be paired so that messages pass between them, as the
// relay routes frames; a connection can also echo.
//
// The stand-in runs on its own thread; every member is safe to call from the
// test's threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::test {

enum class RelayRole { user, donor };

struct RelayEvent {
  // `ended`: the connection is over (payload: the read error, if any).
  enum class Kind { text, binary, ping, pong, close, ended };
  Kind kind = Kind::text;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// The stand-in's side of one upgraded connection. Owned by the stand-in and
// valid as long as it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;

  virtual RelayRole role() const = 0;
  // The Authorization header of the upgrade request.
  virtual std::string authorization() const = 0;

  // Queued in order behind what was queued before.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string payload = {}) = 0;
  // A close message, then the closing handshake.
  virtual void close() = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void drop() = 0;

  // While paused nothing is read: the client's writes back up once the
  // socket buffers are full, and its pings go unanswered.
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;

  virtual std::vector<RelayEvent> events() const = 0;
  // The payloads of the text messages received, in order.
  std::vector<std::string> texts() const;

  // Waits until `done(events())` holds; false on time-out.
  virtual bool wait_for(std::function<bool(const std::vector<RelayEvent>&)> done,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const = 0;
  // At least `count` events of `kind` have arrived.
  bool wait_for_count(RelayEvent::Kind kind, std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
};

// Sees every connection of a relay stand-in that routes frames itself (the
// service's delegation flow): called on the stand-in's thread, so it must not
// block; it answers by sending on the peers. A peer that is paired or echoes
// is not routed.
class RelayRouter {
 public:
  virtual ~RelayRouter() = default;
  virtual void connected(RelayPeer& peer) = 0;
  virtual void received(RelayPeer& peer, const std::string& text) = 0;
  virtual void ended(RelayPeer& peer) = 0;
};

struct RelayStandinOptions {
  bool tls = false;
  // Names in the server certificate (DNS names or IP addresses).
  std::vector<std::string> certificate_names{"localhost", "127.0.0.1"};
  // The bearer token the stand-in accepts; others are refused with 401.
  std::string access_token = "relay-test-token";
  // When set, decides instead of `access_token` (the token without "Bearer ").
  std::function<bool(std::string_view token)> accepts_token{};
};

class RelayStandin {
 public:
  explicit RelayStandin(RelayStandinOptions options = {});
  // The relay half of a ServiceStandin: no listener of its own; the host
  // listens on `port` and hands over the connections that ask for a relay
  // path (plain TCP only).
  struct Hosted {
    std::uint16_t port = 0;
  };
  RelayStandin(Hosted host, RelayStandinOptions options);
  ~RelayStandin();
  RelayStandin(const RelayStandin&) = delete;
  RelayStandin& operator=(const RelayStandin&) = delete;

  // "ws://127.0.0.1:{port}{path}", or wss:// with TLS; `host` replaces
  // 127.0.0.1 (for example "localhost").
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::uint16_t port() const;
  // The CA certificate (PEM) that signed the server's certificate; TLS only.
  const std::filesystem::path& ca_file() const;

  // Every later upgrade request is answered with this HTTP status instead.
  void refuse_upgrades(unsigned status, std::string reason);
  // Every later connection is accepted and then never answered (no TLS, no
  // upgrade), until the client gives up or the stand-in stops.
  void stall_connections();
  // An outage: every open connection is dropped (no closing handshake) and
  // every later upgrade is refused with 503 until `restore()`.
  void cut();
  void restore();
  // Ends the outage for upgrades to `path` ("/ws/donor") alone.
  void restore(std::string path);

  // The upgrade requests seen so far: target and Authorization header.
  struct Upgrade {
    std::string target;
    std::string authorization;
  };
  std::vector<Upgrade> upgrades() const;
  // TCP connections accepted so far (upgraded or not).
  std::size_t accepted_connections() const;

  // The next upgraded connection, in order of arrival; null on time-out.
  RelayPeer* next_peer(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Messages from each of the two go to the other from now on.
  void pair(RelayPeer& user, RelayPeer& donor);
  // Messages from `peer` go back to it from now on.
  void echo(RelayPeer& peer);

  // Every connection from now on (and the text messages of those neither
  // paired nor echoing) goes to `router`; null stops routing.
  void set_router(std::shared_ptr<RelayRouter> router);
  // Decides which bearer tokens later upgrades may carry.
  void accept_tokens(std::function<bool(std::string_view token)> accepts);

  // Serves an accepted plain TCP connection whose upgrade request has not
  // been read yet; takes ownership of the descriptor.
  void adopt_connection(int native_socket);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembric::test
