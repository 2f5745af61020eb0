#include "user/task_start.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "http/errors.hpp"
#include "log/log.hpp"
#include "user/delegation_store.hpp"
#include "user/log_target.hpp"
#include "user/service_calls.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace {

// Nobody sends this task now: a client waiting for its result hears why at
// once instead of at its time-out. A one-shot task is over for this daemon;
// a session's turn keeps its delegation, key and count for the next try.
void give_up_unsent_task(UserDaemonState& state, util::Uuid id, bool session_turn,
                         const std::exception_ptr& failure) {
  state.end_delegation(
      id, session_turn ? DelegationEnd::turn_not_sent : DelegationEnd::not_sent,
      std::make_exception_ptr(DelegationFailure(
          "ENVELOPE_NOT_SENT", fmt::format("the task was not sent to the donor: {}",
                                           util::outermost_message(failure)))));
}

// Builds and posts; the warnings name the side that did it.
async::Task<void> build_and_post(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                 PendingSubmission submission, DelegationStore::Key key,
                                 TaskEnvelopeBuilder build, std::string_view build_failed,
                                 std::string_view post_failed) {
  const bool session_turn = submission.session_id.has_value();
  std::optional<BuiltEnvelope> built;
  std::exception_ptr failure;
  try {
    if (!build) throw util::Error("no task envelope builder in this daemon");
    built = co_await build(state, std::move(submission), std::move(key), id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ZLOG_WARN(kUserLogTarget, build_failed, {"delegation_id", id.to_string()},
              {"error", util::outermost_message(failure)});
    give_up_unsent_task(*state, id, session_turn, failure);
    co_return;
  }
  try {
    co_await post_task_envelope(state, id, std::move(*built));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ZLOG_WARN(kUserLogTarget, post_failed, {"delegation_id", id.to_string()},
              {"error", util::outermost_message(failure)});
    give_up_unsent_task(*state, id, session_turn, failure);
  }
}

}  // namespace

TaskEnvelopeBuilder daemon_envelope_builder() {
  return [](std::shared_ptr<UserDaemonState> state, PendingSubmission submission,
            DelegationStore::Key key, util::Uuid id) -> async::Task<BuiltEnvelope> {
    co_return co_await build_task_envelope(std::move(state), id, core::kDaemonVersion, submission,
                                           *key);
  };
}

async::Task<void> post_task_envelope(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                     BuiltEnvelope built) {
  nlohmann::ordered_json body{{"encryptedEnvelopeB64", std::move(built.envelope_b64)}};
  if (built.escrow_b64) body["encryptedPromptEscrowB64"] = std::move(*built.escrow_b64);
  const auto phase_before = state->delegations.phase(id);
  const auto response =
      co_await send_for_user(state->api_base_url, state->access_token(), http::Method::post,
                             fmt::format("/delegations/{}/envelope", id.to_string()), body.dump());
  if (!response.ok()) {
    throw http::status_failure(http::StatusForm::after_colon_with_body, "envelope POST failed",
                               response);
  }
  ZLOG_INFO(kUserLogTarget, "encrypted envelope POSTed", {"delegation_id", id.to_string()});
  state->delegations.set_phase_if(id, phase_before, DelegationPhase::running);
  // Only now does the donor hold what the plan describes.
  if (built.turn_plan) {
    state->envelope_caches.turn_bases.commit(built.turn_plan->first,
                                             std::move(built.turn_plan->second));
  }
}

async::Task<void> hand_over_submission(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                       PendingSubmission submission, TaskEnvelopeBuilder build) {
  state->delegations.stash_submission(id, std::move(submission));
  auto key = state->delegations.session_key(id);
  if (!key) co_return;  // the handshake reply will post it
  auto taken = state->delegations.take_submission(id);
  if (!taken) co_return;  // the relay side took it and posts it
  ZLOG_WARN(kUserLogTarget,
            "handshake completed before submission was stashed \u2014 posting "
            "envelope now",
            {"delegation_id", id.to_string()});
  co_await build_and_post(state, id, std::move(*taken), std::move(key), build,
                          "late envelope seal failed", "late envelope POST failed");
}

async::Task<void> send_stashed_envelope(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                        DelegationStore::Key key) {
  auto taken = state->delegations.take_submission(id);
  if (!taken) co_return;  // not submitted yet, or the submission side posts it
  co_await build_and_post(
      state, id, std::move(*taken), std::move(key), daemon_envelope_builder(),
      "failed to seal TaskEnvelope \u2014 delegation will stall",
      "encrypted envelope POST failed \u2014 the delegation will stall until the daemon "
      "retries or the caller re-submits");
}

}  // namespace zembric::user
