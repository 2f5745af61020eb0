// The client's setup of the WebSocket transport over TLS (OpenSSL):
// certificates are verified against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), the host name is checked, and SNI is sent for names.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/beast_setup.hpp"
#include "relay/websocket_streams.hpp"

namespace zembric::relay::detail {

namespace {

namespace ssl = asio::ssl;

bool is_ip_address(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

std::shared_ptr<ssl::context> client_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The tls_client method negotiates the version with the server; this sets the lowest one
  // accepted.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

async::Task<std::shared_ptr<WebSocketConnection>> open_tls_websocket(WebSocketUrl url,
                                                                     std::string authorization,
                                                                     WebSocketLimits limits) {
  std::shared_ptr<ssl::context> context;
  try {
    context = client_context();
  } catch (const boost::system::system_error& e) {
    // Callers are promised util::Error, so a failure to set up the context is rethrown as one with
    // the same message text.
    throw util::Error(e.code().message());
  }
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<TlsStream>(executor, *context);
  asio::ip::tcp::resolver resolver(executor);
  // The limit spans lookup, TCP connect, TLS and upgrade as a sum: with 30 s, a connect that took
  // 20 s leaves 10 s for the rest.
  SetupDeadline deadline(executor, limits.handshake, [&resolver, weak = std::weak_ptr(ws)] {
    resolver.cancel();
    if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
  });
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, kSetupAwait);
  deadline.check(resolve_error);
  // The layers nest as WebSocket over TLS over TCP: `tls` is the middle one, and its lowest layer
  // is the TCP stream that gets connected.
  auto& tls = ws->next_layer();
  deadline.check(co_await connect_close_on_exec(beast::get_lowest_layer(tls), endpoints, deadline));
  send_without_delay(beast::get_lowest_layer(tls).socket());
  // Servers pick their certificate by SNI, which names hosts, never addresses.
  if (!is_ip_address(url.host) &&
      !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    // OpenSSL reports this failure through its own error queue, so the code is fetched from there
    // and wrapped for the same check as the other steps.
    deadline.check(
        error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  // Both settings must be in place before the handshake, which is when the certificate is
  // verified. SNI merely tells the server which certificate to present; the match against
  // `url.host` happens in this callback.
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  auto [handshake_error] = co_await tls.async_handshake(ssl::stream_base::client, kSetupAwait);
  deadline.check(handshake_error);
  // Runs after the TLS handshake so that the upgrade request, with its Authorization header,
  // travels encrypted.
  co_await client_handshake(*ws, url, std::move(authorization), deadline);
  deadline.finish();
  co_return adopt_tls_stream(std::move(*ws), std::move(context), limits);
}

}  // namespace zembric::relay::detail
