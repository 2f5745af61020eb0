#pragma once
// Turns one request line into one response: reads the request, checks the
// protocol version, finds the method, reads its parameter record, awaits the
// handler's operation and builds the result or the JSON-RPC error. Every
// fault becomes an error response; nothing here fails or logs.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/jsonrpc.hpp"

namespace zembric::ipc {

// The request on the line, or the -32700 response to an unreadable line.
std::variant<JsonRpcRequest, JsonRpcResponse> read_request_line(std::string_view line);

// Answers a request that was read. Completes when the operation completes;
// no time limit of its own.
async::Task<JsonRpcResponse> dispatch_jsonrpc_request(std::shared_ptr<const IpcHandler> handler,
                                                      JsonRpcRequest request);

// Both steps for one line as read (not trimmed).
async::Task<JsonRpcResponse> dispatch_ipc_request(std::shared_ptr<const IpcHandler> handler,
                                                  std::string line);

}  // namespace zembric::ipc
