#pragma once
// The chat's slash commands: model, session, help, balance, the file and
// shell allowlist, and the context catalog. None ends the chat by failing:
// each failure prints its line and the chat prompts again.

#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "client/chat_session_state.hpp"

namespace zembric::client {

struct SlashCommand {
  std::string word;
  std::string argument;  // trimmed; empty when none was given
};

// The line without its "/", split once at its first white-space character.
SlashCommand parse_slash_command(std::string_view line);

enum class AfterCommand { prompt_again, end_chat };

async::Task<AfterCommand> run_slash_command(std::string_view line, ChatSessionState& state,
                                            const ChatEnvironment& environment);

}  // namespace zembric::client
