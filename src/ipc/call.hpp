#pragma once
// The typed client call: `co_await ipc::call<ipc::method::Status>(path, mode)`
// sends the method's wire name and parameter record and returns its result
// record. An error answer of the daemon throws IpcRemoteError with the
// daemon's own message; a connection failure reads as call_daemon_ipc's.

#include <nlohmann/json.hpp>
#include <string>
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

// The result member of a response, or IpcRemoteError for an error answer
// ("unknown error" when it carries no message text). Anything else fails
// with "IPC response holds neither a result nor an error".
nlohmann::json ipc_result_of(nlohmann::json response);

template <class Method>
async::Task<typename Method::Result> call(std::string socket_path, ServingMode mode,
                                          typename Method::Params params = {},
                                          ClientTiming timing = {}) {
  using Params = typename Method::Params;
  using Result = typename Method::Result;
  nlohmann::json params_value;
  if constexpr (!std::is_same_v<Params, NoParams>) params_value = json::write_value(params);
  const nlohmann::json result = ipc_result_of(
      co_await call_daemon_ipc(std::move(socket_path), mode, std::string(Method::name),
                               std::move(params_value), std::move(timing)));
  if constexpr (std::is_same_v<Result, Done> || std::is_same_v<Result, Acknowledged>) {
    co_return Result{};
  } else {
    co_return util::with_context("reading the IPC result",
                                 [&] { return json::read_value<Result>(result); });
  }
}

}  // namespace zembric::ipc
