#pragma once
// What every tool handler is lent for one call: the shared service session
// (on the service's API base, reading the user's token for each call), the
// routing mode and how the user daemon is reached.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "client/user_daemon_link.hpp"
#include "core/session_crypto.hpp"
#include "platform_mcp/mode_state.hpp"

namespace zembric::platform_mcp {

using client::call_user_daemon;
using client::default_user_daemon_link;
using client::ensure_user_daemon_running;
using client::UserDaemonLink;

struct ToolContext {
  const account::ServiceSession& session;
  ZembricModeState& mode;
  UserDaemonLink daemon{};
  // The user's key pair for opening durable result copies; blocks.
  std::function<std::optional<core::X25519KeyPair>()> load_user_keys{};
};

// A handler's reply text; a failure is thrown as util::Error.
using ToolHandler = async::Task<std::string> (*)(const nlohmann::json& args, ToolContext& context);

}  // namespace zembric::platform_mcp
