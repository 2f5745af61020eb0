#pragma once
// Which of the user's PreToolUse hooks a tool call is offered to: one reading
// of a hook's matcher, for the bridge on the donor's machine and for the
// user daemon that holds every call, so that neither runs fewer hooks than
// the person wrote. The model tools' settings document a matcher as a tool
// name, names joined by "|", or a regular expression; a matcher read more
// narrowly than the person meant would let calls pass that their hook was
// written to stop. And how a call goes round them: what goes ahead is a
// form every one of them left unchanged, or made.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "protocol/catalog_entries.hpp"
#include "protocol/decision_vocabularies.hpp"

namespace zembric::mcp {

// A regular expression is tried against names up to this long; a longer name
// (none of the tools is) fits every expression.
inline constexpr std::size_t kLongestMatchedToolName = 512;

// An expression longer than this counts as one that does not compile. The
// expression engine parses and matches by recursion, about one level per
// group and per term, each costing up to a kilobyte of stack (more under the
// sanitisers); a matcher nested or strung out far enough would overflow the
// stack of the thread that reads it. This length stays within a megabyte.
inline constexpr std::size_t kLongestMatcherExpression = 1024;

// The tool name as hook matchers see it: "read" is "Read", a proxy name is
// unchanged, another lower-case initial is raised.
std::string hook_matcher_tool_name(std::string_view tool_name);

// A tool call as hooks see it: the name their matchers are tried on and the
// arguments their input carries.
struct HookedCall {
  std::string tool_name;
  nlohmann::json tool_args;

  friend bool operator==(const HookedCall&, const HookedCall&) = default;
};

// A relayed MCP call (the proxy "mcp__<server>__call" with a non-empty string
// `tool`) is seen as the model tools show an MCP tool to the person's hooks:
// "mcp__<server>__<tool>" with the tool's own `args` (an empty object when
// there are none), so that a matcher written for that tool fits it. Any
// other call: hook_matcher_tool_name of `method`, with `params`.
HookedCall hooked_call(std::string_view method, const nlohmann::json& params);

// The params of the call once a hook replaced what hooked_call showed it
// with `modified`: a relayed MCP call keeps its tool and takes `modified` as
// that tool's arguments; any other call takes `modified` whole.
nlohmann::json params_after_hook(std::string_view method, nlohmann::json params,
                                 nlohmann::json modified);

// Whether `matcher` fits the tool named `name` (as hook matchers see it):
//  - empty or "*" (white space around it aside) fits every tool;
//  - alternatives joined by "|", each made only of letters, digits, "_" and
//    "-", perhaps ending in one "*", fit a name equal to one of them, or
//    beginning with one that ends in "*" (empty alternatives fit nothing);
//  - anything else is an ECMAScript regular expression searched in the name.
// An expression that does not compile, or is longer than
// kLongestMatcherExpression, fits every tool: the person's hook runs rather
// than being skipped.
bool hook_matcher_fits(std::string_view matcher, std::string_view name);

// Every PreToolUse hook of `hooks` whose matcher fits the tool called
// `tool_name`, in their order, each hook id once. All of them run for the
// call, and any one may stop it.
std::vector<protocol::HookEntry> pre_tool_use_hooks(const std::vector<protocol::HookEntry>& hooks,
                                                    std::string_view tool_name);

// How many times each hook, on average, may change a call before the hooks
// are taken to keep changing each other's forms: two that each wrap
// whatever they are shown ("timeout 60 ..." and "nice ...") never settle.
inline constexpr int kHookRounds = 3;

// What one hook said about the call as it was shown it: the reason it stops
// the call, or the arguments (as hooked_call showed them) it hands back in
// their place.
struct HookStep {
  std::optional<std::string> block_reason;
  std::optional<nlohmann::json> modified_args;

  friend bool operator==(const HookStep&, const HookStep&) = default;
};

// A hook's answer as a step: an allow goes on unchanged, a modify with
// arguments changes the call, and anything else stops it.
HookStep hook_step(protocol::HookDecision decision, std::optional<nlohmann::json> modified_args,
                   const std::optional<std::string>& stderr_text);

// A hook's change of a call: the hook, and the arguments it was shown (as
// hooked_call shows them) and changed.
struct HookChange {
  std::string hook_id;
  nlohmann::json before;

  friend bool operator==(const HookChange&, const HookChange&) = default;
};

// What the hooks, together, made of a call.
struct HookJudgement {
  // The call stops, for this reason: a hook's, or that they did not settle.
  std::optional<std::string> block_reason;
  // The id of the hook that stopped it; none when it was stopped because
  // the hooks did not settle.
  std::optional<std::string> blocked_by;
  // When the hooks did not settle: the ids of those that kept changing each
  // other's forms, in the order they first changed one.
  std::vector<std::string> unsettled_by;
  // The call's params as the hooks left them.
  nlohmann::json params;
  // The change that made `params` as they were left; none when no hook
  // asked here changed the call.
  std::optional<HookChange> last_change = std::nullopt;

  friend bool operator==(const HookJudgement&, const HookJudgement&) = default;
};

// Asks `hook` about the call as hooks see it.
using AskHook =
    std::function<async::Task<HookStep>(const protocol::HookEntry& hook, const HookedCall& call)>;

// The call of `method` with `params` as the PreToolUse hooks of `hooks`
// whose matchers fit it leave it: each in its order is shown the call as
// the one before left it, and any one's block stops it. What goes ahead has
// been judged, as it is, by every hook that fits it, except the hook that
// made that form (a hook that wraps every command runs once, and its
// wrapped command goes ahead); a change is shown to the hooks after the one
// that made it, then to those before it, round. `made_by`: the ids of hooks
// that made `params` themselves (from an earlier form), which are not asked
// about it again. Hooks that keep changing each other's forms (one undoes
// another's change, or they change it kHookRounds times per hook) stop the
// call, named in `unsettled_by`.
async::Task<HookJudgement> judge_by_every_hook(std::vector<protocol::HookEntry> hooks,
                                               std::string method, nlohmann::json params,
                                               AskHook ask, std::vector<std::string> made_by = {});

}  // namespace zembric::mcp
