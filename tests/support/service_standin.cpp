// Beast and Asio-SSL stay in this one file: they are costly to compile.
#include "support/service_standin.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

namespace zembric::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// 64 * 2^20 = 67108864 bytes. A longer body makes the read fail, which ends the connection without
// a reply.
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

// Empty segments are kept: "/tasks/7" gives "", "tasks" and "7", and "/tasks/" ends in an extra
// "", so it differs from "/tasks". Patterns are split the same way, so the leading empty segments
// match each other.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    segments.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

bool path_matches(const std::vector<std::string>& pattern, std::string_view path) {
  const auto segments = split_path(path);
  if (segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (pattern[i] == "*" ? segments[i].empty() : pattern[i] != segments[i]) return false;
  }
  return true;
}

// HTTP field names ignore case. The unsigned char parameters matter: tolower is undefined for
// negative values, which bytes above 127 could otherwise become.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

struct Route {
  std::string method;
  std::vector<std::string> pattern;
  StandinHandler handler;
};

}  // namespace

// When a field was sent more than once, the first in order of arrival wins.
std::optional<std::string> StandinRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Checks the form, not which token it is: "Bearer " is 7 characters long, so at least one more
// must follow.
bool StandinRequest::has_bearer() const {
  const auto value = header("Authorization");
  return value && value->starts_with("Bearer ") && value->size() > 7;
}

StandinResponse StandinResponse::json(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

StandinResponse StandinResponse::text(int status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(body)};
}

StandinResponse StandinResponse::stalled() {
  StandinResponse response;
  response.stall = true;
  return response;
}

// One thread runs `io` and does nothing but accept; each connection then gets a thread of its own
// with blocking reads and writes. `mutex` guards the stop flag, routes, recorded requests,
// counters, open descriptors and the thread list, and `changed` is signalled when a request is
// recorded, a connection has closed or the stop begins. The options, TLS context, port and relay
// are set before the first thread starts and are read without the lock.
struct ServiceStandin::Impl {
  explicit Impl(StandinOptions given) : options(std::move(given)) {
    if (options.tls) {
      const TestPki pki = make_test_pki(options.certificate_names);
      pki_dir.emplace();
      ca_path = pki_dir->path() / "ca.pem";
      write_file(ca_path, pki.ca_certificate_pem);
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(pki.server_certificate_pem));
      tls->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (!options.tls) {
      // Comes after listen() because the relay half is told the port. It exists only without TLS,
      // as it takes over bare descriptors whose first bytes can be read in the clear.
      relay.emplace(RelayStandin::Hosted{port},
                    RelayStandinOptions{.access_token = options.relay_access_token});
    }
    // An accept must be pending before io.run(), which would otherwise return at once for want of
    // work.
    accept_next();
    accept_thread = std::thread([this] { io.run(); });
  }

  // The threads reach the members through `this`, so they are joined before any member is
  // destroyed.
  ~Impl() { stop(); }

  void accept_next() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error) return;  // the acceptor was closed
      // As a service would: its answers and relay frames are sent at once.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A process the test starts later must not hold this end of the
      // connection open: a connection the stand-in drops would stay up for
      // the client (a relay outage that its peer never notices).
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      std::scoped_lock lock(mutex);
      // Checked under the same lock that registers the socket: either stop() finds the descriptor
      // and shuts it down, or the connection is dropped here. None can start unseen and block the
      // final join.
      if (stopping) return;
      ++accepted;
      open_sockets.insert(socket.native_handle());
      connection_threads.emplace_back(
          [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
      accept_next();
    });
  }

  // Leaving by error or exception still reaches the bookkeeping at the end. Only the relay
  // hand-over skips it, so such a connection counts as accepted but not as closed.
  void serve(tcp::socket socket) {
    try {
      if (tls) {
        ssl::stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(ssl::stream_base::server);
        exchange(stream, socket);
      } else {
        if (relay && asks_for_relay(socket)) {
          hand_to_relay(socket);
          return;
        }
        exchange(socket, socket);
      }
    } catch (const std::exception&) {
      // A client that refused our certificate or went away mid-exchange.
    }
    {
      std::scoped_lock lock(mutex);
      // Must come before the close: the system may give a closed descriptor's number to a new
      // connection, whose entry this would then remove, or which stop() would miss.
      open_sockets.erase(socket.native_handle());
    }
    // Closed before it is counted: a test that waits for the count may rely
    // on the client seeing the close.
    beast::error_code ignored;
    socket.close(ignored);
    {
      std::scoped_lock lock(mutex);
      ++closed_connections;
    }
    changed.notify_all();
  }

  // Looks at the start of the first request without consuming it. Every
  // request is longer than the prefix, so the wait for it is bounded by the
  // client (or by stop(), which shuts the socket down).
  static bool asks_for_relay(tcp::socket& socket) {
    constexpr std::size_t kPrefix = 14;  // "GET /ws/donor" and one more
    char head[kPrefix];
    const auto seen = ::recv(socket.native_handle(), head, kPrefix, MSG_PEEK | MSG_WAITALL);
    // A short count means the client closed early or the socket was shut down; the ordinary
    // exchange then meets the same end and returns.
    if (seen != static_cast<ssize_t>(kPrefix)) return false;
    const std::string_view text(head, kPrefix);
    const auto ends_path = [](char c) { return c == ' ' || c == '?'; };
    // "GET /ws/user" is 12 characters and "GET /ws/donor" 13, so these indexes hold the character
    // after the path. A space or "?" there passes, while "GET /ws/users" stays an ordinary
    // request.
    return (text.starts_with("GET /ws/user") && ends_path(text[12])) ||
           (text.starts_with("GET /ws/donor") && ends_path(text[13]));
  }

  void hand_to_relay(tcp::socket& socket) {
    {
      std::scoped_lock lock(mutex);
      // Forgotten before ownership moves, so stop() no longer touches a descriptor that the relay
      // half owns. If the stop has begun, the socket closes when serve() returns.
      open_sockets.erase(socket.native_handle());
      if (stopping) return;
    }
    relay->adopt_connection(socket.release());
  }

  template <class Stream>
  void exchange(Stream& stream, tcp::socket& raw) {
    // Outlives the loop's passes because a read may take in the start of the next request; a
    // parser handles a single message and is made anew.
    beast::flat_buffer buffer;
    while (true) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(64 * 1024);
      beast::error_code error;
      beast::http::read(stream, buffer, parser, error);
      if (error) return;
      const auto& message = parser.get();
      StandinRequest request = record(message);

      StandinResponse reply = answer(request);
      if (reply.stall) {
        // Reads beneath TLS, if there is any: the bytes are thrown away, so they need no
        // decrypting.
        stall(raw);
        return;
      }
      // Delays this connection alone, since the others have their own threads.
      if (reply.delay.count() > 0 && !hold(reply.delay)) return;

      beast::http::response<beast::http::string_body> response;
      response.version(message.version());
      response.result(static_cast<unsigned>(reply.status));
      // set() replaces a field of the same name, so the last of two equal names is the one sent.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(message.keep_alive());
      // Derives the body's framing, such as Content-Length, so the body has to be in place.
      response.prepare_payload();
      beast::http::write(stream, response, error);
      // With drop_kept_connections the reply may still promise keep-alive, and the client finds
      // the connection gone when it tries to reuse it.
      if (error || !response.keep_alive() || options.drop_kept_connections) return;
    }
  }

  StandinRequest record(const beast::http::request<beast::http::string_body>& message) {
    StandinRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // "/a?b=1" gives path "/a" and query "b=1". Without a "?", find returns npos and the path is
    // the whole target.
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    {
      std::scoped_lock lock(mutex);
      // Recorded before the answer is worked out, so a test can wait for a request whose reply is
      // delayed or stalled.
      requests.push_back(request);
    }
    changed.notify_all();
    return request;
  }

  StandinResponse answer(const StandinRequest& request) {
    StandinHandler handler;
    {
      std::scoped_lock lock(mutex);
      // Searched from the newest route back, so a later on() overrides an earlier one, even a "*"
      // pattern over an exact path.
      const auto found = std::find_if(routes.rbegin(), routes.rend(), [&](const Route& route) {
        return route.method == request.method && path_matches(route.pattern, request.path);
      });
      if (found != routes.rend()) handler = found->handler;
    }
    if (!handler) {
      return StandinResponse::text(
          404, "no stand-in handler for " + request.method + " " + request.path);
    }
    try {
      return handler(request);
    } catch (const std::exception& e) {
      // Left to escape, the exception would be swallowed in serve() and the client would see just
      // a closed connection.
      return StandinResponse::text(500, std::string("stand-in handler failed: ") + e.what());
    }
  }

  // Reads and drops whatever comes until the client closes the connection or
  // the stand-in stops.
  static void stall(tcp::socket& raw) {
    char scratch[4096];
    beast::error_code error;
    while (!error) raw.read_some(asio::buffer(scratch), error);
  }

  // False when the stand-in stopped during the delay.
  bool hold(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Recorded requests signal the same condition, so the predicate is what keeps them from
    // cutting the delay short. wait_for returns its value, true once stopping, hence the negation.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // The order matters: the flag keeps new connections from registering, closing the acceptor lets
  // io.run() finish, and once that thread is joined the list of connection threads can no longer
  // grow.
  void stop() {
    {
      std::scoped_lock lock(mutex);
      if (stopping) return;
      stopping = true;
      // Wakes every blocked read: stalls, idle keep-alive, handshakes.
      for (const int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Posted because the acceptor is used on the accept thread and is not made for calls from two
    // threads at once.
    asio::post(io, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::thread> threads;
    {
      std::scoped_lock lock(mutex);
      // Swapped out so the joins happen without the lock, which each ending thread still needs for
      // its bookkeeping; joining under it would deadlock.
      threads.swap(connection_threads);
    }
    for (auto& thread : threads) thread.join();
  }

  StandinOptions options;
  std::optional<TempDir> pki_dir;
  std::filesystem::path ca_path;
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<StandinRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed_connections = 0;
  std::set<int> open_sockets;
  std::vector<std::thread> connection_threads;
  std::optional<RelayStandin> relay;
};

ServiceStandin::ServiceStandin(StandinOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

ServiceStandin::~ServiceStandin() = default;

void ServiceStandin::on(std::string method, std::string pattern, StandinHandler handler) {
  std::scoped_lock lock(impl_->mutex);
  // May be called while connections are being served; the route applies from the next lookup on.
  impl_->routes.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

void ServiceStandin::on(std::string method, std::string pattern, StandinResponse response) {
  // Each call returns a fresh copy, so exchange() can move the body out and the next request still
  // gets it whole.
  on(std::move(method), std::move(pattern),
     [response = std::move(response)](const StandinRequest&) { return response; });
}

std::string ServiceStandin::base_url() const {
  return base_url("127.0.0.1");
}

std::string ServiceStandin::base_url(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

std::uint16_t ServiceStandin::port() const {
  return impl_->port;
}

const std::filesystem::path& ServiceStandin::ca_file() const {
  if (!impl_->tls) throw std::logic_error("the stand-in runs without TLS: it has no CA");
  return impl_->ca_path;
}

RelayStandin& ServiceStandin::relay() {
  if (!impl_->relay) throw std::logic_error("the stand-in runs with TLS: it has no relay half");
  return *impl_->relay;
}

std::vector<StandinRequest> ServiceStandin::requests() const {
  std::scoped_lock lock(impl_->mutex);
  // A snapshot copied under the lock; later requests do not appear in it.
  return impl_->requests;
}

bool ServiceStandin::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->requests.size() >= count; });
}

std::size_t ServiceStandin::accepted_connections() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->accepted;
}

bool ServiceStandin::wait_for_closed_connections(std::size_t count,
                                                 std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  // Connections handed to the relay half are not in this count, so it can stay below
  // accepted_connections().
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->closed_connections >= count; });
}

}  // namespace zembric::test
