#pragma once
// A scriptable local stand-in of the service: an HTTP/1.1 server on
// 127.0.0.1 with a random port, optionally over TLS with a CA made for the
// test, served on its own threads. Each test scripts answers per method and
// path pattern (status, headers, body, a delay, or a stall that accepts the
// request and never answers) and reads back every request it received.
//
// Endpoints of the service are added as handlers by the tests (or by helpers
// beside this file) as the subsystems that call them land. As on the real
// service, the relay is served on the same host: without TLS, a connection
// whose first request is "GET /ws/user" or "GET /ws/donor" goes to the relay
// half (`relay()`); every other request, upgrades included, is routed like
// any other, so a test can refuse an upgrade elsewhere with a scripted status.
//
// Handlers run on the server's connection threads, possibly several at once:
// what they share with the test must be thread-safe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/relay_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::test {

struct StandinRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // path and query as sent
  std::string path;                                          // without the query
  std::string query;                                         // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Whether it carries a bearer token (any, not checked).
  bool has_bearer() const;
};

struct StandinResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Held back this long before the answer is written.
  std::chrono::milliseconds delay{0};
  // Never answered: the connection stays open, unread, until the client
  // closes it or the stand-in stops.
  bool stall = false;

  // With Content-Type "application/json".
  static StandinResponse json(int status, std::string body);
  static StandinResponse text(int status, std::string body);
  static StandinResponse stalled();
};

using StandinHandler = std::function<StandinResponse(const StandinRequest&)>;

struct StandinOptions {
  bool tls = false;
  // Names in the server certificate (DNS names or IP addresses).
  std::vector<std::string> certificate_names{"localhost", "127.0.0.1"};
  // The bearer token the relay half accepts on its upgrades.
  std::string relay_access_token = "relay-test-token";
  // Closes each connection once its first answer is written, without saying
  // so in the answer: as a server whose keep-alive time ran out would.
  bool drop_kept_connections = false;
};

class ServiceStandin {
 public:
  explicit ServiceStandin(StandinOptions options = {});
  ~ServiceStandin();  // stops the server, releasing stalled connections
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  // Answers requests of `method` whose path matches `pattern`: exact, except
  // that a "*" segment matches any one non-empty segment
  // ("/delegations/*/durable-result"). A later registration wins over an
  // earlier one that matches too. Requests no handler matches get 404.
  void on(std::string method, std::string pattern, StandinHandler handler);
  void on(std::string method, std::string pattern, StandinResponse response);

  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // The same with another host name, e.g. "localhost".
  std::string base_url(std::string_view host) const;
  std::uint16_t port() const;
  // The CA certificate (PEM) that signed the server's certificate; TLS only.
  const std::filesystem::path& ca_file() const;

  // The relay half, on this host's port; without TLS only (a TLS stand-in
  // of the relay alone is a RelayStandin of its own).
  RelayStandin& relay();

  // Every request received so far, in order of arrival (recorded before it
  // is answered).
  std::vector<StandinRequest> requests() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // How many connections have been accepted so far.
  std::size_t accepted_connections() const;
  // Waits until at least `count` connections have been closed by their
  // clients (or failed); false on time-out.
  bool wait_for_closed_connections(
      std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Base of tests that call a stand-in: requests to 127.0.0.1 and localhost
// bypass any proxy of the machine, and only the system store is trusted
// unless the test names its stand-in's CA in SSL_CERT_FILE.
class LocalServiceTest : public ::testing::Test {
 private:
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

}  // namespace zembric::test
