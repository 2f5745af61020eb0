#pragma once
// A running chat: what it holds between its lines, what it is lent, and what
// the chat loop, its questions and its slash commands do to its session —
// settle the warm session, start a fresh one, switch the model, read the next
// line.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "client/chat_input.hpp"
#include "client/client_context.hpp"
#include "core/daemon_config.hpp"

namespace zembric::client {

struct ChatSessionState {
  std::string model;
  std::string client_session_id;
  // Present: the warm session mode, one escrow up to this budget.
  std::optional<std::uint64_t> session_coin_budget;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout_secs = 0;
  std::optional<std::filesystem::path> cwd;
  // A turn went out under the session id: the service may hold coins for it.
  bool turn_sent = false;
  // A signal (Ctrl-C, the terminal closing, SIGTERM) ended the chat: a turn
  // cut short is not a failure to report.
  bool interrupted = false;
  // A chat command given at one of a turn's questions, carried out once the
  // turn is left.
  std::optional<std::string> after_turn{};
  // The person kept the turn's context home: the turn ends unsent, as they
  // were told, not as a failure.
  bool context_kept_home = false;
  // The digest of the project's command list the chat last said stays off.
  std::string told_left_off{};
};

// What the loop and its commands are lent.
struct ChatEnvironment {
  core::DaemonConfig config;
  ClientContext context;
  // Standard input, line by line, each line to the question live when it
  // came or to the chat.
  std::shared_ptr<ChatInput> input;
};

// Ends the warm session through the daemon's end call and prints its
// settlement line; nothing to do when no turn went out under it. A failure
// is printed, not thrown.
async::Task<void> settle_chat_session(ChatSessionState& state, const ChatEnvironment& environment);

// Settles the session it replaces, then renews the session id.
async::Task<void> start_fresh_session(ChatSessionState& state, const ChatEnvironment& environment);

// Starts a fresh session under the model and prints the switch line.
async::Task<void> switch_chat_model(ChatSessionState& state, const ChatEnvironment& environment,
                                    std::string model);

// The chat's next line of standard input; nothing at its end. Failures are
// the caller's.
async::Task<std::optional<std::string>> read_input_line(const ChatEnvironment& environment);

}  // namespace zembric::client
