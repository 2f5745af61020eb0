#pragma once
// Before a chat's first turn: the commands that the project's own files
// define (stdio MCP servers, hooks) run only once the user has trusted their
// exact list. On a terminal the chat lists them and asks; with input from a
// pipe or a file nothing is asked and nothing is trusted, and one line says
// how to trust them.

#include <filesystem>
#include <optional>

#include "async/runtime.hpp"
#include "client/chat_session.hpp"

namespace zembric::client {

async::Task<void> settle_project_trust(const ChatEnvironment& environment,
                                       std::optional<std::filesystem::path> cwd);

}  // namespace zembric::client
