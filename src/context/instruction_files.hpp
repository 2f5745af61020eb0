#pragma once
// The instruction texts of a bundle: the project's CLAUDE.md, AGENTS.md and
// GEMINI.md (each found on its own from the project folder upwards) and the
// user-global ~/.claude/CLAUDE.md and ~/.gemini/GEMINI.md.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/context_bundle.hpp"

namespace zembric::context {

// "# Project GEMINI.md" and "# User-global GEMINI.md" sections when both
// texts have at least one byte, else the one that has.
std::string join_gemini_texts(const std::string& project, const std::string& user_global);

// claude_md and user_global; without a home folder the user-global text
// stays empty.
void collect_claude_instructions(const std::filesystem::path& cwd,
                                 const std::optional<std::filesystem::path>& home,
                                 std::uint64_t max_bytes, protocol::SystemInstructions& out);

// agents_md and gemini_md, read after the MCP servers and hooks.
void collect_agent_instructions(const std::filesystem::path& cwd,
                                const std::optional<std::filesystem::path>& home,
                                std::uint64_t max_bytes, protocol::SystemInstructions& out);

}  // namespace zembric::context
