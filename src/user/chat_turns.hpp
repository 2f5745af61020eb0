#pragma once
// `chat_session.send`: one message of a warm chat. The first message of a
// client session opens a chat session at the service, whose one delegation
// carries every turn under one session key; each later message appends a
// turn there and sends a fresh envelope down the same delegation. Each call
// answers with the delegation id, which the client follows like any other.

#include <cstdint>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "user/delegation_submission.hpp"
#include "user/user_ipc_services.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

inline constexpr std::size_t kChatTitleCharacters = 60;

// A turn's estimate: a quarter of the prompt's UTF-8 bytes rounded up, at
// least 1; three times that for the answer, at most 4000.
TokenEstimate estimate_turn_tokens(std::string_view prompt);

// The first 60 characters (Unicode scalar values) of the prompt, as they are.
std::string chat_title(std::string_view prompt);

// Fails when the turn was not sent: the service refused it, or its envelope
// could not be built or posted. A first turn that fails before the service
// opened the session leaves nothing behind.
async::Task<ipc::ChatSessionSendResult> send_chat_turn(const UserIpcContext& context,
                                                       ipc::ChatSessionSendParams params);

}  // namespace zembric::user
