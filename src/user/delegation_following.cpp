#include "user/delegation_following.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "json/io.hpp"
#include "user/kept_results.hpp"
#include "user/service_answers.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::user {

namespace {

// Far enough for any client, near enough that no clock arithmetic overflows.
constexpr std::uint64_t kLongestAwaitSecs = std::uint64_t{1} << 31;

ipc::DelegationAwaitOutcome pending() {
  return ipc::DelegationAwaitOutcome{ipc::DelegationPending{}};
}

ipc::DelegationAwaitOutcome failed_locally(const std::exception_ptr& failure) {
  if (const auto* ended = util::find_in_chain<DelegationFailure>(failure)) {
    return {ipc::DelegationFailed{.failure_code = ended->code(), .failure_reason = ended->what()}};
  }
  return {ipc::DelegationFailed{.failure_code = "RESULT_UNREADABLE",
                                .failure_reason = util::error_chain_text(failure)}};
}

// What the service says of a delegation: only its "FAILED" is an end; any
// other state, and no answer at all, leaves it open.
async::Task<std::optional<ipc::DelegationFailed>> failure_reported_by_service(
    std::shared_ptr<UserDaemonState> state, util::Uuid id) {
  const auto body = co_await fetch_delegation_status(std::move(state), id);
  if (!body) co_return std::nullopt;
  StatusPayload status;
  try {
    status = json::read_text<StatusPayload>(*body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (status.state != "FAILED") co_return std::nullopt;
  co_return ipc::DelegationFailed{.failure_code = status.failure_code.value_or("UNKNOWN"),
                                  .failure_reason = status.failure_reason_oneliner.value_or("")};
}

// A delegation whose wait was let go: "failed" when the service says so,
// otherwise still pending.
async::Task<ipc::DelegationAwaitOutcome> ask_service(std::shared_ptr<UserDaemonState> state,
                                                     util::Uuid id) {
  if (auto failed = co_await failure_reported_by_service(std::move(state), id)) {
    co_return ipc::DelegationAwaitOutcome{std::move(*failed)};
  }
  co_return pending();
}

}  // namespace

ipc::DelegationOutputChunk peek_delegation_output(const UserDaemonState& state,
                                                  const ipc::DelegationPeekOutputParams& params) {
  const auto offset = static_cast<std::size_t>(
      std::min<std::uint64_t>(params.offset, std::numeric_limits<std::size_t>::max()));
  auto slice = state.delegations.peek_output(params.delegation_id, offset);
  // An offset inside a character starts at the next whole one.
  slice.text.erase(0, util::next_char_boundary(slice.text, 0));
  std::vector<ipc::RunningCommand> running;
  const auto now = std::chrono::steady_clock::now();
  for (auto& command : state.running_commands->shown(params.delegation_id)) {
    running.push_back(ipc::RunningCommand{
        .command = std::move(command.command),
        .elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(now - command.started)
                   .count()))});
  }
  return ipc::DelegationOutputChunk{.output = std::move(slice.text),
                                    .next_offset = slice.next_offset,
                                    .done = slice.done,
                                    .phase = state.delegation_phase(params.delegation_id),
                                    .relay_drops = slice.relay_drops,
                                    .notices = std::move(slice.notices),
                                    .running = std::move(running)};
}

async::Task<ipc::DelegationAwaitOutcome> await_delegation_result(
    const UserIpcContext& context, ipc::DelegationAwaitResultParams params) {
  const auto secs = std::min(params.timeout_secs.value_or(kDefaultAwaitSecs), kLongestAwaitSecs);
  const auto id = params.delegation_id;
  auto& store = context.state->delegations;
  auto end = co_await store.await_end(id, std::chrono::seconds(static_cast<std::int64_t>(secs)));
  if (end.kind == AwaitEnd::Kind::timed_out && store.lost_answer(id)) {
    // The relay dropped while the donor worked, and its answer may have gone
    // with it: the turn ends now with the answer the service kept, or with
    // why none came, instead of waiting on for a frame that is not coming.
    co_await end_turn_without_answer(context.state, id, secs);
    end = co_await store.await_end(id, std::chrono::milliseconds(0));
  }
  switch (end.kind) {
    case AwaitEnd::Kind::ready: {
      const auto& r = *end.result;
      co_return ipc::DelegationAwaitOutcome{
          ipc::DelegationReady{.result = r.result,
                               .exit_code = r.exit_code,
                               .prompt_tokens = r.prompt_tokens,
                               .completion_tokens = r.completion_tokens,
                               .duration_ms = r.duration_ms}};
    }
    case AwaitEnd::Kind::failed:
      co_return failed_locally(end.failure);
    case AwaitEnd::Kind::closed:
      co_return co_await ask_service(context.state, id);
    case AwaitEnd::Kind::timed_out:
      break;
  }
  co_return pending();
}

async::Task<void> end_failed_delegation(std::shared_ptr<UserDaemonState> state, util::Uuid id) {
  auto& store = state->delegations;
  if (store.result(id)) co_return;
  auto failed = co_await failure_reported_by_service(state, id);
  // A result that came meanwhile stands: the store keeps it over a failure.
  if (!failed || store.result(id)) co_return;
  // Over for this daemon as an expiry is; a chat session keeps its
  // delegation counted until the session ends.
  state->end_delegation(id, DelegationEnd::failed,
                        std::make_exception_ptr(DelegationFailure(
                            std::move(failed->failure_code), std::move(failed->failure_reason))));
}

}  // namespace zembric::user
