#pragma once
// `chat_session.end`: asks the service to end and settle a chat session and
// answers with what it cost and what it saved. Once the service has ended it
// (or does not know it), the daemon forgets the session and everything its
// delegation left behind, and gives back the session's unit of
// `active_delegations`. While the service may still hold it open (no token,
// no answer, a refusal other than 404), the session stays as it was, so the
// caller can end it again.

#include <vector>

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "user/open_chats.hpp"
#include "user/user_ipc_services.hpp"

namespace zembric::user {

// An unknown session answers the empty settlement without calling the
// service.
async::Task<ipc::ChatSessionSettlement> end_chat_session(const UserIpcContext& context,
                                                         ipc::ChatSessionEndParams params);

// Ends, through the service's end call, the chat sessions an earlier daemon
// left open, and says so in the log. One that ended (or that the service no
// longer knows) leaves the record; one the service could not be asked about
// stays in it for the next start. Sets the state's left_over_chats_ended
// however it ends. To run only once this process serves the user pipe (and
// so is the one user daemon).
async::Task<void> end_left_over_chat_sessions(const UserIpcContext& context,
                                              std::vector<OpenChatSession> left_over);

}  // namespace zembric::user
