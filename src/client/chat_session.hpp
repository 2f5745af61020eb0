#pragma once
// The multi-turn chat on the console (`delegate-session`): the user daemon
// started on demand, the tool catalog and settings synced, then one line at a
// time — a turn for the delegated agent, a slash command, or the end, which
// settles the warm session. A session that a fresh one replaces is settled
// the same way, and so is the chat that a signal ends: Ctrl-C, the terminal
// closing (SIGHUP) or SIGTERM.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "client/chat_input.hpp"
#include "client/client_context.hpp"
#include "context/user_allowlist.hpp"
#include "core/daemon_config.hpp"

namespace zembric::client {

struct ChatOptions {
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout_secs = 0;
};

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

async::Task<void> run_chat_session(core::DaemonConfig config, ChatOptions options,
                                   ClientContext context = {});

// The warm session's budget from ZEMBRIC_CHAT_SESSION and
// ZEMBRIC_CHAT_SESSION_BUDGET (values as read; nothing for unset): nothing
// when the warm session is switched off ("0", "no", "off", "false" exactly);
// else a non-zero decimal budget (an optional leading "+"), or max(max_coins,
// 100).
std::optional<std::uint64_t> warm_session_budget(std::optional<std::string_view> switch_value,
                                                 std::optional<std::string_view> budget_value,
                                                 std::uint64_t max_coins);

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

// Whether the web allowlist adds anything to the local one.
bool allowlist_widens(const context::UserAllowlist& local, const context::UserAllowlist& web);

}  // namespace zembric::client
