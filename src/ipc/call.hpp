#pragma once
// The client call of a method, named by its trait:
// `co_await ipc::call<ipc::method::Status>(path, mode)` sends the method's
// wire name and parameter record and returns its result record; an error
// answer of the daemon throws IpcRemoteError with the daemon's own message.
// `ipc::call_raw<Method>` sends parameters the caller wrote and hands back
// the error answer or the result as they came, for clients that show what an
// answer holds instead of refusing one that is incomplete. Both read a
// connection failure in the wording the options choose, and fail once the
// time limit, when one is set, has passed.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"
#include "ipc/client.hpp"
#include "ipc/methods.hpp"
#include "json/io.hpp"
#include "util/error.hpp"

namespace zembric::ipc {

// The daemon answered the call with a JSON-RPC error.
class IpcRemoteError : public util::Error {
 public:
  IpcRemoteError(std::int64_t code, std::string message)
      : util::Error(std::move(message)), code_(code) {}
  std::int64_t code() const noexcept { return code_; }

 private:
  std::int64_t code_;
};

struct CallOptions {
  // How a failed connection reads: call_daemon_ipc's "connecting to daemon
  // named pipe {path}" with the hint to start the daemon, or
  // bridge_ipc_call's bare "connecting to named pipe {path}".
  enum class Wording { daemon_hint, pipe_only };
  Wording wording = Wording::daemon_hint;
  // Past it the call fails with "{mode} daemon did not answer within {} ms".
  std::optional<std::chrono::milliseconds> limit;
  ClientTiming timing;
};

// An error answer, as it came.
struct RemoteRefusal {
  std::int64_t code = 0;
  // None when the error carries no message text.
  std::optional<std::string> message;
};

// A response split into its two members, each set when the response holds
// it (neither when it is no object).
struct RawAnswer {
  std::optional<RemoteRefusal> error;
  std::optional<nlohmann::json> result;
};

RawAnswer raw_answer_of(nlohmann::json response);

// The result member of a response, or IpcRemoteError for an error answer
// ("unknown error" when it carries no message text). Anything else fails
// with "IPC response holds neither a result nor an error".
nlohmann::json ipc_result_of(nlohmann::json response);

namespace detail {
// One request of `method` with the options applied; the whole response.
// Clients name the method by its trait through call or call_raw.
async::Task<nlohmann::json> call_method(std::string socket_path, ServingMode mode,
                                        std::string method, nlohmann::json params,
                                        CallOptions options);
}  // namespace detail

template <class Method>
async::Task<typename Method::Result> call(std::string socket_path, ServingMode mode,
                                          typename Method::Params params = {},
                                          CallOptions options = {}) {
  using Params = typename Method::Params;
  using Result = typename Method::Result;
  nlohmann::json params_value;
  if constexpr (!std::is_same_v<Params, NoParams>) params_value = json::write_value(params);
  const nlohmann::json result = ipc_result_of(
      co_await detail::call_method(std::move(socket_path), mode, std::string(Method::name),
                                   std::move(params_value), std::move(options)));
  if constexpr (std::is_same_v<Result, Done> || std::is_same_v<Result, Acknowledged>) {
    co_return Result{};
  } else {
    co_return util::with_context("reading the IPC result",
                                 [&] { return json::read_value<Result>(result); });
  }
}

// Only a failed exchange throws; the daemon's answer, error or not, is
// returned.
template <class Method>
async::Task<RawAnswer> call_raw(std::string socket_path, ServingMode mode, nlohmann::json params,
                                CallOptions options = {}) {
  co_return raw_answer_of(co_await detail::call_method(std::move(socket_path), mode,
                                                       std::string(Method::name), std::move(params),
                                                       std::move(options)));
}

}  // namespace zembric::ipc
