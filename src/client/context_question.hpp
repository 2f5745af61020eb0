#pragma once
// The chat's question about a project's context that the user daemon holds
// back: what would go, and whether it may — this once, always while the
// project's context keeps this shape, or not at all.

#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "client/chat_session.hpp"
#include "client/delegate.hpp"

namespace zembric::client {

// The decision for an answer line (nothing: end of input): "approve_once"
// for o…, "approve" for a…, "reject" for anything else.
std::string context_decision_for(const std::optional<std::string>& answer);

// Prints the question, takes the answer line that comes while it is shown and
// returns its decision.
async::Task<std::string> ask_context_confirmation(const ChatEnvironment& environment,
                                                  const ContextConfirmation& confirmation);

}  // namespace zembric::client
