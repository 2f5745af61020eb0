// The traffic of a WebSocket connection over TLS, apart from its setup
// (websocket_tls.cpp) so that neither file takes too long to compile.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/beast_connection.hpp"
#include "relay/beast_setup.hpp"

namespace zembric::relay::detail {

std::shared_ptr<WebSocketConnection> adopt_tls_stream(TlsStream&& ws,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      WebSocketLimits limits) {
  using Connection = BeastConnection<asio::ssl::stream<beast::tcp_stream>, asio::ssl::context>;
  return std::make_shared<Connection>(std::move(tls), std::move(ws), limits);
}

}  // namespace zembric::relay::detail
