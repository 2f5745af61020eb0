#include "user/chat_settlement.hpp"

#include "async/outcome.hpp"
#include "http/errors.hpp"
#include "log/log.hpp"
#include "user/chat_service_calls.hpp"
#include "user/log_target.hpp"

namespace zembric::user {

namespace {

// After this failure of the end call the service may still hold the session
// open.
bool may_still_be_open(const std::exception_ptr& failure) {
  if (util::find_in_chain<http::TransportError>(failure)) return true;
  const auto* refused = util::find_in_chain<ChatCallRefused>(failure);
  return refused && refused->status() != 404;
}

}  // namespace

async::Task<ipc::ChatSessionSettlement> end_chat_session(const UserIpcContext& context,
                                                         ipc::ChatSessionEndParams params) {
  const auto& state = context.state;
  const auto& client = params.client_session_id;
  auto entry = state->chat_sessions.take(client);
  if (!entry) co_return ipc::ChatSessionSettlement{};
  const auto delegation_id = entry->delegation_id;
  // The person has left the chat: its commands end now, not once the
  // service has settled it.
  state->running_commands->end_all(delegation_id, "its chat ended");

  // Kept for another end unless the client opened a new session under the
  // same id meanwhile: the old one then has nobody left to end it here, and
  // its delegation must not keep the daemon busy.
  const auto keep_for_retry = [&] {
    if (!state->chat_sessions.restore(client, std::move(*entry)) &&
        !state->chat_sessions.carries(delegation_id)) {
      state->end_delegation(delegation_id, DelegationEnd::closed);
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
      state->end_delegation(delegation_id, DelegationEnd::closed);
      co_await context.services.open_chats.remove(entry->chat_session_id);
    }
    std::rethrow_exception(closed.error());
  }
  const auto chat_session_id = entry->chat_session_id;
  entry.reset();
  state->end_delegation(delegation_id, DelegationEnd::closed);
  co_await context.services.open_chats.remove(chat_session_id);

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

async::Task<void> end_left_over_chat_sessions(const UserIpcContext& context,
                                              std::vector<OpenChatSession> left_over) {
  // However this ends, first turns wait no longer.
  struct Opened {
    UserDaemonState& state;
    ~Opened() { state.left_over_chats_ended.set(); }
  } opened{*context.state};
  if (left_over.empty()) co_return;
  auto token = co_await async::capture(daemon_access_token(context));
  if (!token) {
    ZLOG_WARN(kUserLogTarget,
              "chat sessions left open by an earlier user daemon stay open until the next start: "
              "no access token",
              {"count", left_over.size()}, {"error", util::outermost_message(token.error())});
    co_return;
  }
  for (const auto& session : left_over) {
    const auto chat_session_id = session.chat_session_id.to_string();
    const auto delegation_id = session.delegation_id.to_string();
    // The end call of chat_session.end: it settles the session's escrow.
    auto closed = co_await async::capture(
        close_chat_session(context.state->api_base_url, *token, session.chat_session_id));
    if (closed) {
      ZLOG_INFO(kUserLogTarget, "ended a chat session left open by an earlier user daemon",
                {"chat_session_id", chat_session_id}, {"delegation_id", delegation_id},
                {"actual_coins_charged", closed->actualCoinsCharged.value_or(0)});
    } else if (may_still_be_open(closed.error())) {
      ZLOG_WARN(kUserLogTarget,
                "could not end a chat session left open by an earlier user daemon \u2014 trying "
                "again at the next start",
                {"chat_session_id", chat_session_id}, {"delegation_id", delegation_id},
                {"error", util::outermost_message(closed.error())});
      continue;
    } else {
      ZLOG_INFO(kUserLogTarget,
                "a chat session left open by an earlier user daemon has ended already",
                {"chat_session_id", chat_session_id}, {"delegation_id", delegation_id},
                {"error", util::outermost_message(closed.error())});
    }
    co_await context.services.open_chats.remove(session.chat_session_id);
  }
}

}  // namespace zembric::user
