#pragma once
// The connections, TLS sessions and name look-ups that every request of the
// process shares: a call to a host reuses the connection an earlier call
// left open instead of a new TCP connection and TLS handshake each time.

#include <curl/curl.h>

namespace zembric::http::detail {

// The libcurl share handle, made on first use (thread-safe) and kept for the
// life of the process: pool threads may still be in a call at exit. Requests
// run on several threads at once; the handle locks each kind of shared data
// on its own. Fails with a TransportError (other): "sharing connections:
// {reason}".
CURLSH* connection_share();

}  // namespace zembric::http::detail
