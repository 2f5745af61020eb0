#pragma once
// The chat's question about a project's context that the user daemon holds
// back: what would go, and whether it may — this once, always while the
// project's context keeps this shape, or not at all.

#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "client/chat_session_state.hpp"
#include "client/delegate.hpp"
#include "client/question_answers.hpp"

namespace zembric::client {

// Prints the question and takes the person's answer to it.
async::Task<QuestionReply> ask_context_confirmation(const ChatEnvironment& environment,
                                                    const ContextConfirmation& confirmation);

}  // namespace zembric::client
