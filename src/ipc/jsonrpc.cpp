/*
 * Builds the two kinds of response and converts records to and from text by the field descriptions
 * in the header.
 */
#include "ipc/jsonrpc.hpp"

#include "json/io.hpp"

namespace zembric::ipc {

JsonRpcResponse jsonrpc_success_response(nlohmann::json id, nlohmann::json result) {
  // A null result still fills the optional, so it is written as a member and not skipped.
  return JsonRpcResponse{"2.0", std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse jsonrpc_error_response(nlohmann::json id, std::int32_t code,
                                       const std::string& message) {
  // The explicit copy is a temporary and so selects the overload below; passing message itself
  // would call this function again without end.
  return jsonrpc_error_response(std::move(id), code, std::string(message));
}

JsonRpcResponse jsonrpc_error_response(nlohmann::json id, std::int32_t code,
                                       std::string&& message) {
  return JsonRpcResponse{"2.0", std::move(id), std::nullopt,
                         JsonRpcError{code, std::move(message)}};
}

std::string write_jsonrpc_response(const JsonRpcResponse& response) {
  return json::write_text(response);
}

JsonRpcRequest read_jsonrpc_request(std::string_view line) {
  return json::read_text<JsonRpcRequest>(line);
}

}  // namespace zembric::ipc
