#pragma once
// How long a relayed command may hold the donor's agent, and how its caller
// says it has stopped waiting.
//
// Each party between the agent and the command waits a little longer than
// the one inside it: the user's machine ends a command at its run limit and
// answers with what it printed; the donor waits for that answer a minute
// more; the MCP bridge waits for the donor longer still, and the model tool
// for the bridge longer than that. So the innermost limit is the one that
// ends a call, and its answer reaches the agent.
//
// A donor that stops waiting all the same (its own limit, set lower) tells
// the user's machine in a tool call of its own, whose method no tool can be
// named: the user's machine ends that command whole, and answers the ended
// call with what it printed, which the donor waits a moment more for. The
// same notice names any other tool call or hook run the donor stopped
// waiting for, so that no hook about it runs late for nobody. A relay that
// does not know the notice carries it as any other tool call.

#include <chrono>
#include <string_view>

namespace zembric::protocol {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kCommandRunLimit = 30min;
inline constexpr std::chrono::milliseconds kCommandAnswerWait = kCommandRunLimit + 1min;
// After the donor said it stopped waiting: the ended command's answer.
inline constexpr std::chrono::milliseconds kEndedCommandGrace = 15s;
inline constexpr std::chrono::milliseconds kBridgeCommandWait =
    kCommandAnswerWait + kEndedCommandGrace + 30s;
inline constexpr std::chrono::milliseconds kModelToolCallWait = kBridgeCommandWait + 30s;

// The tool-call method of the notice, with `params` {"call_id": the call's
// id}. A dot is in no tool name the bridge offers.
inline constexpr std::string_view kEndCallMethod = "zembric.end_call";

}  // namespace zembric::protocol
