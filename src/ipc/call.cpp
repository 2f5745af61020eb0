#include "ipc/call.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/outcome.hpp"

namespace zembric::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

async::Task<nlohmann::json> exchange(std::string socket_path, ServingMode mode, std::string method,
                                     nlohmann::json params, ClientTiming timing,
                                     CallOptions::Wording wording) {
  if (wording == CallOptions::Wording::pipe_only) {
    co_return co_await bridge_ipc_call(std::move(socket_path),
                                       daemon_ipc_request(std::move(method), std::move(params)),
                                       std::move(timing));
  }
  co_return co_await call_daemon_ipc(std::move(socket_path), mode, std::move(method),
                                     std::move(params), std::move(timing));
}

}  // namespace

RawAnswer raw_answer_of(nlohmann::json response) {
  RawAnswer answer;
  if (!response.is_object()) return answer;
  if (const auto error = response.find("error"); error != response.end()) {
    RemoteRefusal refusal;
    if (error->is_object()) {
      if (const auto text = error->find("message"); text != error->end() && text->is_string())
        refusal.message = text->get<std::string>();
      if (const auto number = error->find("code");
          number != error->end() && number->is_number_integer())
        refusal.code = number->get<std::int64_t>();
    }
    answer.error = std::move(refusal);
  }
  if (const auto result = response.find("result"); result != response.end()) {
    answer.result = std::move(*result);
  }
  return answer;
}

nlohmann::json ipc_result_of(nlohmann::json response) {
  auto answer = raw_answer_of(std::move(response));
  if (answer.error) {
    throw IpcRemoteError(answer.error->code, answer.error->message.value_or("unknown error"));
  }
  if (answer.result) return std::move(*answer.result);
  throw util::Error("IPC response holds neither a result nor an error");
}

namespace detail {

async::Task<nlohmann::json> call_method(std::string socket_path, ServingMode mode,
                                        std::string method, nlohmann::json params,
                                        CallOptions options) {
  auto call = exchange(std::move(socket_path), mode, std::move(method), std::move(params),
                       std::move(options.timing), options.wording);
  if (!options.limit) co_return co_await std::move(call);

  asio::steady_timer timer(co_await asio::this_coro::executor, *options.limit);
  // A failed call must end the race at once, so it is raced as a value. The
  // timer, cancelled on nearly every call, reports that as a value too:
  // unwinding an exception per call costs more than the rest of the call.
  auto first = co_await (async::capture(std::move(call)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    throw util::Error(fmt::format("{} daemon did not answer within {} ms", serving_mode_text(mode),
                                  options.limit->count()));
  }
  co_return std::move(std::get<0>(first).value());
}

}  // namespace detail

}  // namespace zembric::ipc
