#pragma once
// The shape of a project's context and the include filters.
//
// The shape hash condenses which project, which MCP servers, which hooks and
// which skills a bundle carries, so that the user approves a shape once per
// project: edits to instruction files, history, slash commands, agents or a
// server's tool list keep an approval valid; a new, removed or renamed server,
// hook or skill, or a renamed project folder, needs a new one. Callers hash
// the bundle as built and apply the filters afterwards, so switching a filter
// never invalidates an approval.

#include <string>

#include "context/context_prefs.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

// 64 lowercase hex characters: SHA-256 of the lines "v1", the project name,
// the sorted MCP server names, "--", the sorted hook ids (lowercase,
// hyphenated), "--", the sorted skill names, each ended by a line feed.
std::string compute_shape_hash(const protocol::ContextBundle& bundle);

// Empties every part whose include flag is off. `gemini_md`, `agents`,
// `workdir`, `client`, `session_id`, `created_at` and `bundle_version` are
// never touched.
void apply_context_filters(protocol::ContextBundle& bundle, const ContextFilters& filters);

}  // namespace zembric::context
