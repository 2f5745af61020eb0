#pragma once
// The multi-turn chat on the console (`delegate-session`): the user daemon
// started on demand, the tool catalog and settings synced, then one line at a
// time — a turn for the delegated agent, a slash command, or the end, which
// settles the warm session. A session that a fresh one replaces is settled
// the same way, and so is the chat that a signal ends: Ctrl-C, the terminal
// closing (SIGHUP) or SIGTERM.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "client/client_context.hpp"
#include "context/user_allowlist.hpp"
#include "core/daemon_config.hpp"

namespace zembric::client {

struct ChatOptions {
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout_secs = 0;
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

// Whether the web allowlist adds anything to the local one.
bool allowlist_widens(const context::UserAllowlist& local, const context::UserAllowlist& web);

}  // namespace zembric::client
