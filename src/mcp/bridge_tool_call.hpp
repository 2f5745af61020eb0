#pragma once
// One tools/call of the MCP bridge: the PreToolUse hooks, the user's
// permission for proxy tools of servers not allowed by default, then the
// dispatch, each one request to the donor daemon over its local socket. Only a
// missing tool name is a JSON-RPC error; every other failure is a tool result
// marked isError, so the agent sees it as the tool's answer.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/call.hpp"
#include "ipc/jsonrpc.hpp"
#include "ipc/results.hpp"
#include "mcp/hook_matcher.hpp"
#include "protocol/question_waits.hpp"
#include "protocol/relayed_commands.hpp"
#include "util/uuid.hpp"

namespace zembric::mcp {

// A donor daemon that never answers must not hang the agent, nor may the
// bridge give up before the donor does: a hook's request waits the hook's
// own run limit and `past_hook_run` (the person's question it may ask, and
// the answer's way back through the donor), a permission request the time
// it gives the donor plus `margin`; the catalog and the dispatch, which
// carry none, wait their own bound (the dispatch: longer than the donor
// waits for a command's answer).
struct BridgeTiming {
  std::chrono::milliseconds margin = protocol::kAnswerWayBack;
  std::chrono::milliseconds past_hook_run = protocol::kBridgeHookWaitPastRun;
  std::chrono::milliseconds catalog_limit{10'000};
  std::chrono::milliseconds dispatch_limit = protocol::kBridgeCommandWait;
};

inline constexpr std::uint32_t kPermissionTimeoutMs =
    static_cast<std::uint32_t>(protocol::kPermissionAnswerWait.count());

struct BridgeContext {
  util::Uuid delegation_id;
  std::string pipe_path;
  ipc::McpGetCatalogResult catalog;
  BridgeTiming timing;
};

ipc::JsonRpcResponse mcp_tool_error_response(nlohmann::json id, std::string text);

// How the bridge calls the donor daemon: a failed connection names the
// bare pipe, and past `limit` the call fails with "donor daemon did not
// answer within {} ms".
ipc::CallOptions bridge_call_options(std::chrono::milliseconds limit);

// A response and, for an answered tool dispatch, its duration: the
// caller records that with record_tool_duration before the response goes out.
struct BridgeAnswer {
  // Any answer before the dispatch has none.
  BridgeAnswer(ipc::JsonRpcResponse response, std::optional<std::uint64_t> duration = std::nullopt)
      : response(std::move(response)), duration_ms(duration) {}

  ipc::JsonRpcResponse response;
  std::optional<std::uint64_t> duration_ms;
};

// Never fails: every outcome is a response.
async::Task<BridgeAnswer> handle_bridge_tool_call(nlohmann::json id, nlohmann::json params,
                                                  const BridgeContext& context);

// Appends one line to "tools-{id}.tmp", read and deleted by the task runner
// once the model tool has ended. Blocks; never fails (a failure is logged).
void record_tool_duration(const util::Uuid& delegation_id, std::uint64_t duration_ms);

}  // namespace zembric::mcp
