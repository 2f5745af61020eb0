#include "user/chat_settlement.hpp"

#include "async/outcome.hpp"
#include "http/errors.hpp"
#include "user/chat_service_calls.hpp"

namespace zembric::user {

namespace {

// After this failure of the end call the service may still hold the session
// open.
bool may_still_be_open(const std::exception_ptr& failure) {
  if (util::find_in_chain<http::TransportError>(failure)) return true;
  const auto* refused = util::find_in_chain<ChatCallRefused>(failure);
  return refused && refused->status() != 404;
}

void forget_delegation(UserDaemonState& state, const util::Uuid& id) {
  // Unless the service ended the delegation before (and it gave its count
  // back then).
  if (state.delegations.release(id)) state.delegation_ended();
  state.delegations.forget(id);
  state.tool_contexts.remove(id);
  state.tools.forget(id);
  state.remove_delegation_phase(id);
}

}  // namespace

async::Task<ipc::ChatSessionSettlement> end_chat_session(const UserIpcContext& context,
                                                         ipc::ChatSessionEndParams params) {
  const auto& state = context.state;
  const auto& client = params.client_session_id;
  auto entry = state->chat_sessions.take(client);
  if (!entry) co_return ipc::ChatSessionSettlement{};
  const auto delegation_id = entry->delegation_id;

  // Kept for another end unless the client opened a new session under the
  // same id meanwhile: the old one then has nobody left to end it here, and
  // its delegation must not keep the daemon busy.
  const auto keep_for_retry = [&] {
    if (!state->chat_sessions.restore(client, std::move(*entry)) &&
        !state->chat_sessions.carries(delegation_id)) {
      forget_delegation(*state, delegation_id);
    }
  };
  auto token = co_await async::capture(daemon_access_token(context));
  if (!token) {
    keep_for_retry();
    std::rethrow_exception(token.error());
  }
  auto closed = co_await async::capture(
      close_chat_session(state->api_base_url, *token, entry->chat_session_id));
  if (!closed) {
    if (may_still_be_open(closed.error())) {
      keep_for_retry();
    } else {
      forget_delegation(*state, delegation_id);
    }
    std::rethrow_exception(closed.error());
  }
  entry.reset();
  forget_delegation(*state, delegation_id);

  const auto& answer = *closed;
  ipc::ChatSessionSettlement settlement;
  settlement.actual_coins_charged = answer.actualCoinsCharged;
  if (answer.sessionCoinBudget.value_or(0) != 0) {
    settlement.session_coin_budget = answer.sessionCoinBudget;
  }
  if (answer.delegation) {
    settlement.market_reference_coins = answer.delegation->marketReferenceCoins;
    settlement.saved_percent = answer.delegation->savedPercent;
  }
  if (!settlement.market_reference_coins && !settlement.saved_percent) {
    if (const auto savings =
            co_await fetch_delegation_savings(state->api_base_url, *token, delegation_id)) {
      settlement.market_reference_coins = savings->marketReferenceCoins;
      settlement.saved_percent = savings->savedPercent;
    }
  }
  co_return settlement;
}

}  // namespace zembric::user
