#pragma once
// Which of the user's PreToolUse hooks a tool call is offered to: one reading
// of a hook's matcher, for the bridge on the donor's machine and for the
// user daemon that holds every call, so that neither runs fewer hooks than
// the person wrote. The model tools' settings document a matcher as a tool
// name, names joined by "|", or a regular expression; a matcher read more
// narrowly than the person meant would let calls pass that their hook was
// written to stop.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalog_entries.hpp"

namespace zembric::mcp {

// A regular expression is tried against names up to this long; a longer name
// (none of the tools is) fits every expression.
inline constexpr std::size_t kLongestMatchedToolName = 512;

// The tool name as hook matchers see it: "read" is "Read", a proxy name is
// unchanged, another lower-case initial is raised.
std::string hook_matcher_tool_name(std::string_view tool_name);

// Whether `matcher` fits the tool named `name` (as hook matchers see it):
//  - empty or "*" (white space around it aside) fits every tool;
//  - alternatives joined by "|", each made only of letters, digits, "_" and
//    "-", perhaps ending in one "*", fit a name equal to one of them, or
//    beginning with one that ends in "*" (empty alternatives fit nothing);
//  - anything else is an ECMAScript regular expression searched in the name.
// An expression that does not compile fits every tool: the person's hook
// runs rather than being skipped.
bool hook_matcher_fits(std::string_view matcher, std::string_view name);

// Every PreToolUse hook of `hooks` whose matcher fits the tool called
// `tool_name`, in their order, each hook id once. All of them run for the
// call, and any one may stop it.
std::vector<protocol::HookEntry> pre_tool_use_hooks(const std::vector<protocol::HookEntry>& hooks,
                                                    std::string_view tool_name);

}  // namespace zembric::mcp
