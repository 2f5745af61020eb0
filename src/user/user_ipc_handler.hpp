#pragma once
// The user daemon's answers to its local clients. A user daemon runs no tasks
// for others and has no settings, so status, pause, resume, recent tasks and
// settings give the fixed answers of a daemon without work; everything else
// acts on the shared state the relay side works on: delegations and their
// results, the questions waiting for the local user, warm chat sessions, the
// idle state and the shutdown signal.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ipc/basic_handler.hpp"
#include "user/open_chats.hpp"
#include "user/user_daemon_state.hpp"
#include "user/user_ipc_services.hpp"

namespace zembric::user {

class UserIpcHandler : public ipc::BasicIpcHandler {
 public:
  UserIpcHandler(std::string version, Clock::time_point started_at,
                 std::shared_ptr<UserDaemonState> state,
                 UserIpcServices services = default_user_ipc_services());

  async::Task<ipc::DelegationSubmitResult> delegation_submit(
      ipc::DelegationSubmitParams params) const override;
  async::Task<ipc::DelegationAwaitOutcome> delegation_await_result(
      ipc::DelegationAwaitResultParams params) const override;
  async::Task<ipc::DelegationOutputChunk> delegation_peek_output(
      ipc::DelegationPeekOutputParams params) const override;
  async::Task<std::optional<ipc::PendingPermissionPrompt>> permission_next_pending(
      ipc::PermissionNextPendingParams params) const override;
  async::Task<void> permission_respond(ipc::PermissionRespondParams params) const override;
  async::Task<ipc::QuestionOutcome> permission_take(
      ipc::PermissionTakeParams params) const override;
  async::Task<std::optional<ipc::PendingContextConfirm>> context_next_pending(
      ipc::ContextConfirmNextPendingParams params) const override;
  async::Task<void> context_respond(ipc::ContextConfirmRespondParams params) const override;
  async::Task<ipc::QuestionOutcome> context_take(ipc::ContextTakeParams params) const override;
  async::Task<ipc::ChatSessionSendResult> chat_session_send(
      ipc::ChatSessionSendParams params) const override;
  async::Task<ipc::ChatSessionSettlement> chat_session_end(
      ipc::ChatSessionEndParams params) const override;
  // Ends the chat sessions an earlier daemon left open; see
  // end_left_over_chat_sessions.
  async::Task<void> end_left_over_chat_sessions(std::vector<OpenChatSession> left_over) const;
  // Nothing active: idle since the last result (or the start).
  async::Task<ipc::IdleState> idle_state() const override;
  // Takes the one shutdown request ("shutdown already requested" for every
  // later one); the signal fires once the caller has its answer.
  async::Task<void> shutdown() const override;
  void after_reply(std::string_view method) const noexcept override;

 private:
  UserIpcContext context() const { return UserIpcContext{state_, services_}; }

  std::shared_ptr<UserDaemonState> state_;
  UserIpcServices services_;
};

}  // namespace zembric::user
