#pragma once
// The JSON-RPC 2.0 records of the local IPC: one request or response per
// line, written compactly. A response carries exactly one of `result` and
// `error`; the request `id` and the result are free JSON values, so their
// objects are written with sorted keys, while the response itself keeps
// the order jsonrpc, id, result, error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.hpp"

namespace zembric::ipc {

// Error codes of the wire.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct JsonRpcRequest {
  std::string jsonrpc;
  // Any value, null included; echoed unchanged.
  nlohmann::json id;
  std::string method;
  // Absent and null are the same: no params.
  std::optional<nlohmann::json> params;
};

constexpr auto describe_record(std::type_identity<JsonRpcRequest>) {
  using R = JsonRpcRequest;
  return json::record<R>("JsonRpcRequest", json::field("jsonrpc", &R::jsonrpc),
                         json::field("id", &R::id), json::field("method", &R::method),
                         json::field("params", &R::params).defaulted());
}

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

constexpr auto describe_record(std::type_identity<JsonRpcError>) {
  using R = JsonRpcError;
  return json::record<R>("JsonRpcError", json::field("code", &R::code),
                         json::field("message", &R::message));
}

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  nlohmann::json id;
  // A success whose value is null still carries the member.
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

constexpr auto describe_record(std::type_identity<JsonRpcResponse>) {
  using R = JsonRpcResponse;
  return json::record<R>("JsonRpcResponse", json::field("jsonrpc", &R::jsonrpc),
                         json::field("id", &R::id),
                         json::field("result", &R::result).skip_if_none(),
                         json::field("error", &R::error).skip_if_none());
}

JsonRpcResponse jsonrpc_success_response(nlohmann::json id, nlohmann::json result);

// The first form copies a borrowed message, the second takes over one that
// was just formatted; both give the same response.
JsonRpcResponse jsonrpc_error_response(nlohmann::json id, std::int32_t code,
                                       const std::string& message);
JsonRpcResponse jsonrpc_error_response(nlohmann::json id, std::int32_t code, std::string&& message);

// The compact text of the response, without the line feed.
std::string write_jsonrpc_response(const JsonRpcResponse& response);

// Reads one request line (without its line ending). Throws json::ReadError
// describing why the line is unreadable, with line and column.
JsonRpcRequest read_jsonrpc_request(std::string_view line);

}  // namespace zembric::ipc
