#include "user/delegation_submission.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "async/outcome.hpp"
#include "http/decode.hpp"
#include "log/log.hpp"
#include "user/relay_session.hpp"
#include "user/service_answers.hpp"
#include "user/service_calls.hpp"
#include "util/error.hpp"

namespace zembric::user {

TokenEstimate estimate_submission_tokens(std::string_view prompt) {
  // Every byte that does not continue a character starts one.
  const auto characters = static_cast<std::uint64_t>(std::ranges::count_if(
      prompt, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  const auto input = std::max<std::uint64_t>(characters / 4, 1);
  return TokenEstimate{.input_tokens = input,
                       .estimated_output_tokens = std::min(input * 3, kMaxEstimatedOutputTokens)};
}

async::Task<void> post_sealed_envelope(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                       SealedTaskEnvelope envelope) {
  const auto response = co_await post_for_user(
      state->api_base_url, state->access_token(),
      fmt::format("/delegations/{}/envelope", id.to_string()),
      DelegationEnvelopeBody{.encryptedEnvelopeB64 = std::move(envelope.envelope_b64),
                             .encryptedPromptEscrowB64 = std::move(envelope.escrow_b64)});
  require_status(response, "envelope POST failed");
  ZLOG_INFO(kUserLogTarget, "encrypted envelope POSTed", {"delegation_id", id.to_string()});
  state->set_delegation_phase(id, "running");
}

async::Task<void> build_and_post_envelope(const UserIpcContext& context, util::Uuid id,
                                          PendingSubmission submission, DelegationStore::Key key) {
  if (!context.services.build_envelope) {
    throw util::Error("no task envelope builder in this daemon");
  }
  auto envelope = co_await context.services.build_envelope(context.state, std::move(submission),
                                                           std::move(key), id);
  co_await post_sealed_envelope(context.state, id, std::move(envelope));
}

namespace {

// The stash is taken back only when the relay side, which stores the key
// before it looks for the stash, has not taken it already.
async::Task<void> send_if_key_came_first(const UserIpcContext& context, util::Uuid id) {
  auto key = context.state->delegations.session_key(id);
  if (!key) co_return;
  auto submission = context.state->delegations.take_submission(id);
  if (!submission) co_return;
  ZLOG_WARN(kUserLogTarget,
            "handshake completed before submission was stashed \u2014 posting envelope now",
            {"delegation_id", id.to_string()});
  if (!context.services.build_envelope) {
    ZLOG_WARN(kUserLogTarget, "late envelope seal failed", {"delegation_id", id.to_string()},
              {"error", "no task envelope builder in this daemon"});
    co_return;
  }
  auto built = co_await async::capture(
      context.services.build_envelope(context.state, std::move(*submission), std::move(key), id));
  if (!built) {
    ZLOG_WARN(kUserLogTarget, "late envelope seal failed", {"delegation_id", id.to_string()},
              {"error", util::error_chain_text(built.error())});
    co_return;
  }
  auto posted =
      co_await async::capture(post_sealed_envelope(context.state, id, std::move(built).value()));
  if (!posted) {
    ZLOG_WARN(kUserLogTarget, "late envelope POST failed", {"delegation_id", id.to_string()},
              {"error", util::error_chain_text(posted.error())});
  }
}

}  // namespace

async::Task<ipc::DelegationSubmitResult> submit_delegation(const UserIpcContext& context,
                                                           ipc::DelegationSubmitParams params) {
  const auto& state = context.state;
  const auto token = co_await daemon_access_token(context);
  const auto estimate = estimate_submission_tokens(params.prompt);
  const auto response = co_await post_for_user(
      state->api_base_url, token, "/delegations/daemon-submit",
      DaemonSubmitRequest{.inputTokens = estimate.input_tokens,
                          .estimatedOutputTokens = estimate.estimated_output_tokens,
                          .modelRequested = params.model_requested,
                          .maxCoins = params.max_coins});
  require_status(response, "daemon-submit failed");
  const auto answer =
      http::decode<DaemonSubmitResponseBody>(response, "decoding daemon-submit response");
  const auto id = answer.id;
  // Only the delegations held here get a handshake from the relay side.
  state->delegations.hold(id);

  state->delegations.stash_submission(
      id, PendingSubmission{
              .prompt = std::move(params.prompt),
              .cwd = params.cwd ? std::optional<std::filesystem::path>(*params.cwd) : std::nullopt,
              .session_id = std::move(params.session_id)});
  if (params.cwd) {
    state->tool_contexts.set(id, DelegationToolContext{.cwd = *params.cwd});
    state->tools.set_cwd(id, *params.cwd);
  }
  co_await send_if_key_came_first(context, id);

  state->delegation_started();
  state->set_delegation_phase_if_absent(id, "matching");
  ZLOG_INFO(kUserLogTarget, "delegation submitted via IPC", {"delegation_id", id.to_string()},
            {"state", answer.state});
  co_return ipc::DelegationSubmitResult{.delegation_id = id,
                                        .estimated_coins_low = answer.estimatedCoinsLow,
                                        .estimated_coins_high = answer.estimatedCoinsHigh,
                                        .max_coins_cap = answer.maxCoinsCap,
                                        .state = answer.state};
}

}  // namespace zembric::user
