/*
 * Accepts TLS clients on a loopback port and copies their decrypted bytes to and from a plain TCP
 * backend. Construction binds the port and starts the first accept; each accepted socket then goes
 * through handshake and backend connect in a coroutine of its own and ends in two copy loops
 * running side by side. Handlers and coroutines share ownership of the state, so it can outlive
 * the front object. Nothing moves unless the caller runs the io_context.
 */
#include "support/relay_tls_front.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zembric::test {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Completions arrive as tuples led by the error code, so a dropped connection is a value to test,
// not an exception.
constexpr auto kTlsAwait = asio::as_tuple(asio::use_awaitable);

using TlsSocket = ssl::stream<tcp::socket>;

// Whichever side ends first ends both: closing the sockets fails the other
// direction's pending read.
void close_both(TlsSocket& client, tcp::socket& backend) {
  boost::system::error_code ignored;
  client.lowest_layer().close(ignored);
  backend.close(ignored);
}

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, TlsSocket& client, tcp::socket& backend) {
  std::array<char, 16 * 1024> buffer;
  while (true) {
    // A read yields from 1 to 16384 bytes and the next one waits for the write, so a slow receiver
    // holds its sender back.
    auto [read_error, size] = co_await from.async_read_some(asio::buffer(buffer), kTlsAwait);
    if (read_error) break;
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer, size), kTlsAwait);
    if (write_error) break;
  }
  close_both(client, backend);
}

}  // namespace

struct TlsFront::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io_context, std::uint16_t backend, const std::string& chain,
       const std::string& key)
      : io(io_context),
        acceptor(io_context),
        context(ssl::context::tls_server),
        backend_port(backend) {
    context.use_certificate_chain(asio::buffer(chain));
    context.use_private_key(asio::buffer(key), ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  // Needs an owning shared_ptr already in place; called from the constructor, shared_from_this()
  // would throw.
  void accept_next() {
    acceptor.async_accept(
        asio::make_strand(io),
        [self = shared_from_this()](boost::system::error_code error, tcp::socket socket) {
          if (error) return;  // closed
          auto executor = socket.get_executor();
          asio::co_spawn(executor, self->serve(std::move(socket)), asio::detached);
          self->accept_next();
        });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    TlsSocket client(std::move(socket), context);
    tcp::socket backend(client.get_executor());
    auto [handshake_error] = co_await client.async_handshake(ssl::stream_base::server, kTlsAwait);
    if (handshake_error) co_return;  // e.g. a client that refused the certificate
    auto [connect_error] = co_await backend.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port), kTlsAwait);
    if (connect_error) co_return;
    // A pump returns normally on an error, so `&&` does not cancel its partner: the closed sockets
    // end it.
    co_await (pump(client, backend, client, backend) && pump(backend, client, client, backend));
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  ssl::context context;
  std::uint16_t backend_port;
  std::uint16_t port = 0;
};

TlsFront::TlsFront(asio::io_context& io, std::uint16_t backend_port,
                   const std::string& certificate_chain_pem, const std::string& private_key_pem)
    : impl_(std::make_shared<Impl>(io, backend_port, certificate_chain_pem, private_key_pem)) {
  impl_->accept_next();
}

TlsFront::~TlsFront() {
  boost::system::error_code ignored;
  // Stops accepting only; connections already being served run on until one side ends.
  impl_->acceptor.close(ignored);
}

std::uint16_t TlsFront::port() const {
  return impl_->port;
}

}  // namespace zembric::test
