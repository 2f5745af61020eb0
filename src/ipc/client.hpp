#pragma once
// The client side of the local IPC: one request per connection. The call
// writes one request line, reads one response line and returns it parsed,
// without looking inside: a JSON-RPC error answer is a successful call. A
// server whose queue of connections is full is retried every 50 ms for up to
// 5 s; no server at all fails at once. The exchange itself has no time limit.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "ipc/serving_mode.hpp"

namespace zembric::ipc {

struct ClientTiming {
  // How long a busy server is retried, counted from when the request is ready.
  std::chrono::milliseconds busy_deadline{5000};
  std::chrono::milliseconds busy_retry{50};
  // Called before each wait for a busy server.
  std::function<void()> on_busy;
};

// Calls `method` of the daemon of `mode`, which serves `socket_path`: the
// request is {"id":1,"jsonrpc":"2.0","method":...,"params":...}. A failed
// connection reads "connecting to daemon named pipe {path}\nIs
// `zembric-daemon --mode {mode}` running?" with the OS error as its cause.
async::Task<nlohmann::json> call_daemon_ipc(std::string socket_path, ServingMode mode,
                                            std::string method, nlohmann::json params,
                                            ClientTiming timing = {});

// Sends a request that the caller built. A failed connection reads
// "connecting to named pipe {path}".
async::Task<nlohmann::json> bridge_ipc_call(std::string socket_path, nlohmann::json request,
                                            ClientTiming timing = {});

// The request object of call_daemon_ipc.
nlohmann::json daemon_ipc_request(std::string method, nlohmann::json params);

}  // namespace zembric::ipc
