#pragma once
// `chat_session.end`: asks the service to end and settle a chat session and
// answers with what it cost and what it saved. Once the service has ended it
// (or does not know it), the daemon forgets the session and everything its
// delegation left behind, and gives back the session's unit of
// `active_delegations`. While the service may still hold it open (no token,
// no answer, a refusal other than 404), the session stays as it was, so the
// caller can end it again.

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "user/user_ipc_services.hpp"

namespace zembric::user {

// An unknown session answers the empty settlement without calling the
// service.
async::Task<ipc::ChatSessionSettlement> end_chat_session(const UserIpcContext& context,
                                                         ipc::ChatSessionEndParams params);

}  // namespace zembric::user
