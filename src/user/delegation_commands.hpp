#pragma once
// A delegation's hooks and stdio MCP servers run on this machine only while
// its files still define them, as they were trusted. The delegation keeps
// what travelled when it began, the donor keeps its catalog, and neither
// learns that the user has since removed a command or that a project's
// command, or a file it would load, changed: so each hook run and each
// server start reads the files again right before it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_reach/edit_folder_turns.hpp"
#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"
#include "mcp/hook_executor.hpp"
#include "mcp/stdio_client.hpp"
#include "protocol/sealed_contents.hpp"
#include "user/question_words.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

// What a delegation's hook run came to, and the hook as this machine
// defines it, when it found it so (none: not defined here, or not found).
struct DelegationHookRun {
  protocol::HookResultEnvelope result;
  std::optional<HookShown> hook;
};

// Runs the hook the request names for the delegation `id`: only while the
// delegation's folder still defines it (the user's own, or its project's
// while trusted), in the folder of the project that defines it, within the
// bounds of its kind of run under `reach` (the relayed call's), in its turn
// of the edit folders among `turns`, waited for only until `nobody_waits`
// completes (nobody waits for the answer of the call it is about any more;
// none: someone always does). Never fails: a hook that may not run is a
// block that says why.
async::Task<DelegationHookRun> run_delegation_hook(
    std::shared_ptr<UserDaemonState> state, util::Uuid id, mcp::HookRunRequest request,
    std::shared_ptr<const agent_reach::AgentReach> reach,
    std::shared_ptr<agent_reach::EditFolderTurns> turns,
    std::function<async::Task<void>()> nobody_waits);

// The hooks of `hook_ids` as the delegation `id`'s folder defines them now,
// in their order; one it no longer defines is left out.
async::Task<std::vector<HookShown>> shown_hooks(std::shared_ptr<UserDaemonState> state,
                                                util::Uuid id, std::vector<std::string> hook_ids);

// Calls `tool` of the delegation `id`'s stdio MCP server named `server`
// with `arguments`, as its definition travelled in the delegation (a
// same-named server of another file never answers for it): only while the
// delegation's folder still defines it exactly so, started within the
// bounds of its kind of run under `reach` (the relayed call's), in its turn
// of the edit folders. What the call changed among the files that define
// commands is put back, and the agent hears of it with the answer. Throws
// saying why it did not start, or why the call failed.
async::Task<std::string> call_delegation_server(
    std::shared_ptr<UserDaemonState> state, util::Uuid id,
    std::shared_ptr<mcp::McpSessionRegistry> sessions,
    std::shared_ptr<const agent_reach::AgentReach> reach, std::string server, std::string tool,
    nlohmann::json arguments);

}  // namespace zembric::user
