#include "user/user_ipc_handler.hpp"

#include "ipc/methods.hpp"
#include "user/chat_settlement.hpp"
#include "user/chat_turns.hpp"
#include "user/delegation_following.hpp"
#include "user/delegation_submission.hpp"
#include "user/pending_answers.hpp"
#include "user/service_calls.hpp"
#include "util/error.hpp"

namespace zembric::user {

UserIpcHandler::UserIpcHandler(std::string version, Clock::time_point started_at,
                               std::shared_ptr<UserDaemonState> state, UserIpcServices services)
    : BasicIpcHandler(std::move(version), started_at),
      state_(std::move(state)),
      services_(std::move(services)) {}

async::Task<ipc::DelegationSubmitResult> UserIpcHandler::delegation_submit(
    ipc::DelegationSubmitParams params) const {
  co_return co_await naming_transport_reason(submit_delegation(context(), std::move(params)));
}

async::Task<ipc::DelegationAwaitOutcome> UserIpcHandler::delegation_await_result(
    ipc::DelegationAwaitResultParams params) const {
  co_return co_await await_delegation_result(context(), std::move(params));
}

async::Task<ipc::DelegationOutputChunk> UserIpcHandler::delegation_peek_output(
    ipc::DelegationPeekOutputParams params) const {
  co_return peek_delegation_output(*state_, params);
}

async::Task<std::optional<ipc::PendingPermissionPrompt>> UserIpcHandler::permission_next_pending(
    ipc::PermissionNextPendingParams params) const {
  co_return co_await next_pending_permission(*state_, *services_.clock, params.timeout_ms,
                                             std::move(params.asker_id));
}

async::Task<void> UserIpcHandler::permission_respond(ipc::PermissionRespondParams params) const {
  co_await respond_permission(*state_, std::move(params));
}

async::Task<ipc::QuestionOutcome> UserIpcHandler::permission_take(
    ipc::PermissionTakeParams params) const {
  co_return co_await take_permission(*state_, params);
}

async::Task<std::optional<ipc::PendingContextConfirm>> UserIpcHandler::context_next_pending(
    ipc::ContextConfirmNextPendingParams params) const {
  co_return co_await next_pending_context_confirm(*state_, *services_.clock, params.timeout_ms,
                                                  std::move(params.asker_id));
}

async::Task<void> UserIpcHandler::context_respond(ipc::ContextConfirmRespondParams params) const {
  co_await respond_context_confirm(*state_, std::move(params));
}

async::Task<ipc::QuestionOutcome> UserIpcHandler::context_take(
    ipc::ContextTakeParams params) const {
  co_return co_await take_context_confirm(*state_, params);
}

async::Task<ipc::ChatSessionSendResult> UserIpcHandler::chat_session_send(
    ipc::ChatSessionSendParams params) const {
  co_return co_await naming_transport_reason(send_chat_turn(context(), std::move(params)));
}

async::Task<ipc::ChatSessionSettlement> UserIpcHandler::chat_session_end(
    ipc::ChatSessionEndParams params) const {
  co_return co_await naming_transport_reason(end_chat_session(context(), std::move(params)));
}

async::Task<void> UserIpcHandler::end_left_over_chat_sessions(
    std::vector<OpenChatSession> left_over) const {
  co_await user::end_left_over_chat_sessions(context(), std::move(left_over));
}

async::Task<ipc::IdleState> UserIpcHandler::idle_state() const {
  const auto active = state_->active_delegations.load();
  if (active > 0) {
    co_return ipc::IdleState{.active_delegations = active, .idle_since_secs = std::nullopt};
  }
  const auto since = state_->last_activity();
  co_return ipc::IdleState{.active_delegations = 0,
                           .idle_since_secs = ipc::whole_seconds_since(since, state_->now())};
}

async::Task<void> UserIpcHandler::shutdown() const {
  if (!state_->shutdown.take_request()) throw util::Error("shutdown already requested");
  co_return;
}

void UserIpcHandler::after_reply(std::string_view method) const noexcept {
  if (method == ipc::method::Shutdown::name) state_->shutdown.fire();
}

}  // namespace zembric::user
