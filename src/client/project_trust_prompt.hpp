#pragma once
// Before a chat's first turn: the commands that the project's own files
// define (stdio MCP servers, hooks) run only once the user has trusted their
// exact list. On a terminal the chat lists them, says what changed since
// they were trusted, and asks; with input from a pipe or a file nothing is
// asked and nothing is trusted, and one line says how to trust them. Before
// each later turn a list that changed since (and so stays off) is named in
// one line too.

#include <filesystem>
#include <optional>

#include "async/runtime.hpp"
#include "client/chat_session_state.hpp"

namespace zembric::client {

async::Task<void> settle_project_trust(ChatSessionState& state, const ChatEnvironment& environment);

// Before a turn: one line when the project's commands stay off and the chat
// has not said so of this list yet.
async::Task<void> tell_commands_left_off(ChatSessionState& state);

}  // namespace zembric::client
