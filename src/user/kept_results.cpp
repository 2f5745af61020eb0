#include "user/kept_results.hpp"

#include <fmt/format.h>

#include "async/outcome.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "user/log_target.hpp"
#include "user/result_handlers.hpp"
#include "user/service_answers.hpp"
#include "user/service_calls.hpp"
#include "util/error.hpp"

namespace zembric::user {

async::Task<std::optional<std::string>> fetch_delegation_status(
    std::shared_ptr<UserDaemonState> state, util::Uuid id) {
  auto sent = co_await async::capture(
      send_for_user(state->api_base_url, state->access_token(), http::Method::get,
                    fmt::format("/delegations/{}", id.to_string()), std::nullopt));
  if (!sent || sent->status >= 400) co_return std::nullopt;
  co_return std::move(sent->body);
}

async::Task<void> take_kept_result(std::shared_ptr<UserDaemonState> state, util::Uuid id) {
  const auto body = co_await fetch_delegation_status(state, id);
  if (!body) co_return;
  KeptResultPayload kept;
  try {
    kept = json::read_text<KeptResultPayload>(*body);
  } catch (const std::exception& e) {
    ZLOG_WARN(kUserLogTarget, "unreadable delegation status \u2014 no kept result taken",
              {"delegation_id", id.to_string()}, {"error", std::string(e.what())});
    co_return;
  }
  // Another delegation's result is not this one's answer, and the turn may
  // have been answered or ended while the service was asked.
  if (!kept.result || kept.result->delegation_id != id || !state->delegations.lost_answer(id)) {
    co_return;
  }
  ZLOG_INFO(kUserLogTarget, "taking the result the relay could not deliver",
            {"delegation_id", id.to_string()});
  auto taken = co_await async::capture(take_task_result(state, std::move(*kept.result)));
  if (!taken) {
    ZLOG_WARN(kUserLogTarget, "kept task result decryption failed",
              {"delegation_id", id.to_string()}, {"error", util::error_chain_text(taken.error())});
  }
}

async::Task<void> take_kept_results(std::shared_ptr<UserDaemonState> state) {
  for (const auto& id : state->delegations.lost_answers()) co_await take_kept_result(state, id);
}

async::Task<void> end_turn_without_answer(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                          std::uint64_t waited_secs) {
  co_await take_kept_result(state, id);
  if (!state->delegations.lost_answer(id)) co_return;
  // Only the turn ends for a chat session, which keeps its delegation for
  // the next turn and for its settlement; a one-shot delegation ends here
  // and no longer keeps the daemon busy.
  state->end_delegation(
      id, DelegationEnd::failed,
      std::make_exception_ptr(DelegationFailure(
          std::string(kNoAnswerCode),
          fmt::format("no answer within {}s: the relay connection dropped while the donor "
                      "worked, and the service holds no answer for this task",
                      waited_secs))));
}

}  // namespace zembric::user
