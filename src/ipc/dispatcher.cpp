#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "ipc/line_buffer.hpp"
#include "ipc/methods.hpp"
#include "json/io.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::ipc {
namespace {

// Results pass through a free JSON value, whose objects keep their keys
// sorted; that value is what the response carries. Texts that are not UTF-8
// would make the response line unreadable, so they count as a conversion
// fault.
template <class T>
nlohmann::json result_value(const T& record) {
  const auto text = json::write_text(record);
  if (!util::is_valid_utf8(text)) throw util::Error("result holds text that is not valid UTF-8");
  return nlohmann::json::parse(text);
}

std::string own_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return util::decode_utf8_lossy(e.what());
  } catch (...) {
    return "unknown error";
  }
}

JsonRpcResponse operation_failed(nlohmann::json id, IpcMethod method,
                                 const std::exception_ptr& failure) {
  return jsonrpc_error_response(
      std::move(id), kInternalError,
      fmt::format("{} failed: {}", ipc_method_name(method), own_message(failure)));
}

// Awaits the operation and turns its value into the result with `convert`.
template <class T, class Convert>
async::Task<JsonRpcResponse> answer(nlohmann::json id, IpcMethod method, async::Task<T> operation,
                                    Convert convert) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return operation_failed(std::move(id), method, failure);
  nlohmann::json result;
  try {
    result = convert(std::move(*value));
  } catch (const std::exception& e) {
    co_return jsonrpc_error_response(
        std::move(id), kInternalError,
        fmt::format("Internal error: {}", util::decode_utf8_lossy(e.what())));
  }
  co_return jsonrpc_success_response(std::move(id), std::move(result));
}

template <class T>
async::Task<JsonRpcResponse> answer_record(nlohmann::json id, IpcMethod method,
                                           async::Task<T> operation) {
  return answer(std::move(id), method, std::move(operation),
                [](T value) { return result_value(value); });
}

// An operation without a value answers `result` (null or the empty object).
async::Task<JsonRpcResponse> answer_done(nlohmann::json id, IpcMethod method,
                                         async::Task<void> operation, nlohmann::json result) {
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return operation_failed(std::move(id), method, failure);
  co_return jsonrpc_success_response(std::move(id), std::move(result));
}

// The parameter record of a method that requires one, or the refusal.
template <class Params>
std::variant<Params, JsonRpcResponse> required_params(JsonRpcRequest& request, IpcMethod method) {
  if (!request.params) {
    return jsonrpc_error_response(std::move(request.id), kInvalidParams,
                                  fmt::format("{} requires params", ipc_method_name(method)));
  }
  try {
    return json::read_value<Params>(*request.params);
  } catch (const std::exception& e) {
    return jsonrpc_error_response(std::move(request.id), kInvalidParams,
                                  fmt::format("Invalid params: {}", e.what()));
  }
}

// The wait time of a next-pending call: from the record when it reads,
// otherwise 0 without complaint.
template <class Params>
std::uint32_t optional_wait_time(const JsonRpcRequest& request) {
  if (!request.params) return 0;
  try {
    return json::read_value<Params>(*request.params).timeout_ms;
  } catch (const std::exception&) {
    return 0;
  }
}

// Reads the required params, then awaits the operation that `call` starts
// with them.
template <class Params, class Call>
async::Task<JsonRpcResponse> with_params(JsonRpcRequest& request, IpcMethod method, Call call) {
  auto params = required_params<Params>(request, method);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&params)) co_return std::move(*refusal);
  co_return co_await call(std::move(std::get<Params>(params)));
}

}  // namespace

std::variant<JsonRpcRequest, JsonRpcResponse> read_request_line(std::string_view line) {
  try {
    return read_jsonrpc_request(line);
  } catch (const std::exception& e) {
    return jsonrpc_error_response(
        nullptr, kParseError, fmt::format("Parse error: {}", util::decode_utf8_lossy(e.what())));
  }
}

async::Task<JsonRpcResponse> dispatch_jsonrpc_request(std::shared_ptr<const IpcHandler> handler,
                                                      JsonRpcRequest request) {
  if (request.jsonrpc != "2.0") {
    co_return jsonrpc_error_response(std::move(request.id), kInvalidRequest,
                                     "Invalid Request: jsonrpc must be '2.0'");
  }
  const auto found = find_ipc_method(request.method);
  if (!found) {
    co_return jsonrpc_error_response(std::move(request.id), kMethodNotFound,
                                     fmt::format("Method not found: {}", request.method));
  }
  const IpcHandler& h = *handler;
  const auto method = *found;
  auto& id = request.id;
  using M = IpcMethod;
  switch (method) {
    case M::status:
      co_return co_await answer_record(std::move(id), method, h.status());
    case M::pause:
      co_return co_await answer_done(std::move(id), method, h.pause(), nullptr);
    case M::resume:
      co_return co_await answer_done(std::move(id), method, h.resume(), nullptr);
    case M::recent_tasks:
      co_return co_await answer_record(std::move(id), method, h.recent_tasks());
    case M::settings_get:
      co_return co_await answer_record(std::move(id), method, h.settings_get());
    case M::settings_set:
      co_return co_await with_params<DaemonSettings>(request, method, [&](DaemonSettings p) {
        return answer_done(std::move(id), method, h.settings_set(std::move(p)), nullptr);
      });
    case M::delegation_submit:
      co_return co_await with_params<DelegationSubmitParams>(
          request, method, [&](DelegationSubmitParams p) {
            return answer_record(std::move(id), method, h.delegation_submit(std::move(p)));
          });
    case M::delegation_await_result:
      co_return co_await with_params<DelegationAwaitResultParams>(
          request, method, [&](DelegationAwaitResultParams p) {
            return answer_record(std::move(id), method, h.delegation_await_result(std::move(p)));
          });
    case M::delegation_peek_output:
      co_return co_await with_params<DelegationPeekOutputParams>(
          request, method, [&](DelegationPeekOutputParams p) {
            return answer_record(std::move(id), method, h.delegation_peek_output(std::move(p)));
          });
    case M::mcp_dispatch_tool:
      co_return co_await with_params<McpDispatchToolParams>(
          request, method, [&](McpDispatchToolParams p) {
            return answer_record(std::move(id), method, h.mcp_dispatch_tool(std::move(p)));
          });
    case M::mcp_get_catalog:
      co_return co_await with_params<McpGetCatalogParams>(
          request, method, [&](McpGetCatalogParams p) {
            return answer_record(std::move(id), method, h.mcp_get_catalog(std::move(p)));
          });
    case M::hook_dispatch:
      co_return co_await with_params<HookDispatchParams>(
          request, method, [&](HookDispatchParams p) {
            return answer_record(std::move(id), method, h.hook_dispatch(std::move(p)));
          });
    case M::permission_dispatch:
      co_return co_await with_params<PermissionDispatchParams>(
          request, method, [&](PermissionDispatchParams p) {
            return answer_record(std::move(id), method, h.permission_dispatch(std::move(p)));
          });
    case M::permission_next_pending:
      co_return co_await answer(
          std::move(id), method,
          h.permission_next_pending(optional_wait_time<PermissionNextPendingParams>(request)),
          [](std::optional<PendingPermissionPrompt> prompt) {
            return result_value(PermissionNextPendingResult{std::move(prompt)});
          });
    case M::permission_respond:
      co_return co_await with_params<PermissionRespondParams>(
          request, method, [&](PermissionRespondParams p) {
            return answer_done(std::move(id), method, h.permission_respond(std::move(p)),
                               nlohmann::json::object());
          });
    case M::context_next_pending:
      co_return co_await answer(
          std::move(id), method,
          h.context_next_pending(optional_wait_time<ContextConfirmNextPendingParams>(request)),
          [](std::optional<PendingContextConfirm> prompt) {
            return result_value(ContextConfirmNextPendingResult{std::move(prompt)});
          });
    case M::context_respond:
      co_return co_await with_params<ContextConfirmRespondParams>(
          request, method, [&](ContextConfirmRespondParams p) {
            return answer_done(std::move(id), method, h.context_respond(std::move(p)),
                               nlohmann::json::object());
          });
    case M::chat_session_send:
      co_return co_await with_params<ChatSessionSendParams>(
          request, method, [&](ChatSessionSendParams p) {
            return answer(std::move(id), method, h.chat_session_send(std::move(p)),
                          [](Uuid delegation_id) {
                            return result_value(ChatSessionSendResult{delegation_id});
                          });
          });
    case M::chat_session_end:
      co_return co_await with_params<ChatSessionEndParams>(
          request, method, [&](ChatSessionEndParams p) {
            return answer_record(std::move(id), method, h.chat_session_end(std::move(p)));
          });
    case M::idle_state:
      co_return co_await answer_record(std::move(id), method, h.idle_state());
    case M::shutdown:
      co_return co_await answer_done(std::move(id), method, h.shutdown(), nullptr);
  }
  co_return jsonrpc_error_response(std::move(id), kMethodNotFound,
                                   fmt::format("Method not found: {}", request.method));
}

async::Task<JsonRpcResponse> dispatch_ipc_request(std::shared_ptr<const IpcHandler> handler,
                                                  std::string line) {
  auto read = read_request_line(line);
  if (auto* unreadable = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*unreadable);
  co_return co_await dispatch_jsonrpc_request(std::move(handler),
                                              std::move(std::get<JsonRpcRequest>(read)));
}

}  // namespace zembric::ipc
