#pragma once
// What a context bundle holds, in figures: the context question of a chat
// and `context show` give the same ones. A hook counts only when a donor's
// agent runs it: the relayed calls are held by the person's PreToolUse hooks
// alone, and hooks of the settings' other events (PostToolUse, Stop, ...)
// travel but never run for a donor's agent, so they are named apart.

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/catalog_entries.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

// Whether a donor's agent's calls run `hook`.
bool runs_for_donor_agent(const protocol::HookEntry& hook);

// The bundle's figures: bytes of each instruction text, history messages,
// MCP servers and their tools, hooks a donor's agent runs, skills and slash
// commands, each an unsigned number; and, when the bundle holds hooks a
// donor's agent does not run, `hooks_not_run`: their count by event name.
nlohmann::json context_counts(const protocol::ContextBundle& bundle);

// What `counts` (as context_counts writes them) says of the hooks a donor's
// agent does not run: "2 not run for a donor's agent: PostToolUse, Stop";
// empty when there are none. Event names are made one terminal line each.
std::string hooks_not_run_text(const nlohmann::json& counts);

// The hooks part of a line of `counts`: "2 hooks", "1 hooks (2 not run for a
// donor's agent: PostToolUse, Stop)"; empty when there are none.
std::string hooks_count_text(const nlohmann::json& counts);

}  // namespace zembric::context
