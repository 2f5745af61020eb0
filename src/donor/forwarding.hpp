#pragma once
// The donor's side of the calls its agent has answered on the user's machine
// (hook runs, tool calls, permission requests), and the user's answers.
//
// A call is sealed under its delegation's session key, registered in its
// pending-call table bound to that delegation, sent through the relay and
// waited for under its own limit. Every wait ends: by the answer, by the
// closing of its slot (an answer that could not be opened, or the end of the
// delegation), or by its limit. However it ends, the call's entry is gone
// from its table when the call returns.
//
// An answer is handed to the call it names only when it names the call's own
// delegation; it is opened with that delegation's key.
//
// A relayed command is waited for as long as the user's machine lets it run,
// and a little more for its answer to travel; a hook run for as long as the
// hook may run and the person's question about it may take, and a little
// more. A tool call or hook run that outlives its wait all the same is not
// left running, nor waiting to run, there: the user's machine is told that
// nobody waits for it, and a command's answer (what it printed until it was
// ended) is waited for a moment more.

#include <chrono>
#include <memory>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "donor/donor_state.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "protocol/handshake_payloads.hpp"
#include "protocol/question_waits.hpp"
#include "protocol/relayed_commands.hpp"

namespace zembric::donor {

struct ForwardingTiming {
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
  std::chrono::milliseconds tool_call_limit{std::chrono::seconds(120)};
  // A `bash` call: its command runs on the user's machine up to its limit.
  std::chrono::milliseconds command_call_limit = protocol::kCommandAnswerWait;
  // The answer of a command the user's machine was told to end.
  std::chrono::milliseconds ended_command_grace = protocol::kEndedCommandGrace;
  // Permission requests wait what the bridge asks, up to this. A hook run
  // waits its own time-out and the person's question
  // (protocol::donor_hook_wait).
  std::chrono::milliseconds longest_permission_wait{60'000};
};

// The tests shorten the donor's wait for a command's answer with this
// variable (milliseconds), so that a command outliving it takes seconds.
inline constexpr const char* kCommandWaitVariable = "ZEMBRIC_TEST_COMMAND_WAIT_MS";
// The timing of a running donor: the command wait as the variable above
// sets it, when it holds a whole number.
ForwardingTiming donor_forwarding_timing();

// The bodies of hook.dispatch, mcp.dispatch_tool and permission.dispatch.
async::Task<ipc::HookDispatchResult> dispatch_hook_to_user(DonorState& state,
                                                           const ForwardingTiming& timing,
                                                           ipc::HookDispatchParams params);
async::Task<ipc::McpDispatchToolResult> dispatch_tool_call_to_user(
    DonorState& state, const ForwardingTiming& timing, ipc::McpDispatchToolParams params);
async::Task<ipc::PermissionDispatchResult> dispatch_permission_request_to_user(
    DonorState& state, const ForwardingTiming& timing, ipc::PermissionDispatchParams params);

// The user's answers, as the relay brings them. They never wait and never
// fail: what cannot be delivered is logged.
void handle_tool_result_frame(DonorState& state, const protocol::ToolResultPayload& frame);
void handle_hook_result_frame(DonorState& state, const protocol::HookResultPayload& frame);
void handle_permission_grant_frame(DonorState& state,
                                   const protocol::PermissionGrantPayload& frame);

}  // namespace zembric::donor
