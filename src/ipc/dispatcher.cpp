/*
 * Takes a request line through to a response record, with each stage either passing its value on
 * or ending in an error response. A variant carries that choice out of line reading and parameter
 * reading. The method name is matched once, in dispatch_jsonrpc_request, which picks the answer
 * coroutine for that method's trait; from there the parameter rule and the result form are settled
 * at compile time. The request id is moved into whichever response is built, so each path may use
 * it once.
 */
#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <type_traits>

#include "ipc/line_buffer.hpp"
#include "ipc/methods.hpp"
#include "json/io.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::ipc {
namespace {

// Texts that are not UTF-8 would make the response line unreadable, so they
// count as a conversion fault.
template <class T>
nlohmann::json result_value(const T& result) {
  // The two marker types hold no data, so their wire forms are fixed here: null for Done and an
  // empty object for Acknowledged.
  if constexpr (std::is_same_v<T, Done>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, Acknowledged>) {
    return nlohmann::json::object();
  } else {
    try {
      return json::write_value(result);
    } catch (const json::InvalidUtf8Error&) {
      throw util::Error("result holds text that is not valid UTF-8");
    }
  }
}

std::string own_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The text ends up inside a JSON string, so bytes that are not UTF-8 are replaced rather than
    // allowed to spoil the error response as well.
    return util::decode_utf8_lossy(e.what());
  } catch (...) {
    return "unknown error";
  }
}

// The parameter record as the method's rule reads it, or the refusal.
template <class Method>
std::variant<typename Method::Params, JsonRpcResponse> read_params(JsonRpcRequest& request) {
  using Params = typename Method::Params;
  // The rule decides how bad input is met: none ignores whatever was sent, lenient turns missing
  // or unreadable params into the method's defaults, and the remaining rule refuses both with
  // -32602. The id is moved out of the request in the refusals alone, so after a successful read
  // the caller still has it.
  if constexpr (Method::params_rule == ParamsRule::none) {
    return Params{};
  } else if constexpr (Method::params_rule == ParamsRule::lenient) {
    if (!request.params) return Method::absent_params();
    try {
      return json::read_value<Params>(*request.params);
    } catch (const std::exception&) {
      return Method::absent_params();
    }
  } else {
    if (!request.params) {
      return jsonrpc_error_response(std::move(request.id), kInvalidParams,
                                    fmt::format("{} requires params", Method::name));
    }
    try {
      return json::read_value<Params>(*request.params);
    } catch (const std::exception& e) {
      return jsonrpc_error_response(std::move(request.id), kInvalidParams,
                                    fmt::format("Invalid params: {}", e.what()));
    }
  }
}

// Reads the parameters, awaits the operation and builds the result.
template <class Method>
async::Task<JsonRpcResponse> answer(std::shared_ptr<const IpcHandler> handler,
                                    JsonRpcRequest request) {
  auto params = read_params<Method>(request);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&params)) co_return std::move(*refusal);

  // The optional lets the result be created inside the try block and used after it, without
  // needing a default value. The handler pointer held by this coroutine keeps the handler alive
  // while the operation is suspended.
  std::optional<typename Method::Result> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await invoke_operation<Method>(
        *handler, std::move(std::get<typename Method::Params>(params))));
  } catch (...) {
    failure = std::current_exception();
  }
  // For example, delegation.submit sent to a mode that does not serve it gives -32603 with
  // "delegation.submit failed: delegation.submit is only available in user mode".
  if (failure) {
    co_return jsonrpc_error_response(
        std::move(request.id), kInternalError,
        fmt::format("{} failed: {}", Method::name, own_message(failure)));
  }
  // A fault from here on concerns the answer alone: the operation has already completed, and its
  // effects stand although the client receives an error.
  nlohmann::json result;
  try {
    result = result_value(*value);
  } catch (const std::exception& e) {
    co_return jsonrpc_error_response(
        std::move(request.id), kInternalError,
        fmt::format("Internal error: {}", util::decode_utf8_lossy(e.what())));
  }
  co_return jsonrpc_success_response(std::move(request.id), std::move(result));
}

}  // namespace

std::variant<JsonRpcRequest, JsonRpcResponse> read_request_line(std::string_view line) {
  try {
    return read_jsonrpc_request(line);
  } catch (const std::exception& e) {
    // The id is null because no request record exists to take it from. Malformed JSON and a record
    // that lacks a required member both end here.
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
  // The visitor is an ordinary lambda and cannot await, so it leaves the task here to be awaited
  // below. The name is copied first because the visitor moves the request away.
  std::optional<async::Task<JsonRpcResponse>> answering;
  const std::string name = request.method;
  visit_ipc_method(name, [&]<class Method>(Method) {
    answering.emplace(answer<Method>(std::move(handler), std::move(request)));
  });
  // An empty optional means the visitor was not called, so the request was not moved and its id is
  // still usable.
  if (!answering) {
    co_return jsonrpc_error_response(std::move(request.id), kMethodNotFound,
                                     fmt::format("Method not found: {}", name));
  }
  co_return co_await std::move(*answering);
}

async::Task<JsonRpcResponse> dispatch_ipc_request(std::shared_ptr<const IpcHandler> handler,
                                                  std::string line) {
  auto read = read_request_line(line);
  if (auto* unreadable = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*unreadable);
  co_return co_await dispatch_jsonrpc_request(std::move(handler),
                                              std::move(std::get<JsonRpcRequest>(read)));
}

}  // namespace zembric::ipc
