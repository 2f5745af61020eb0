#pragma once
// A configuration folder of the claude tool per chat session (or per task),
// so that a relayed task neither sees nor changes the donor's own claude
// state: seeded with the donor's settings without its MCP servers and
// projects, and with its login. It lives in the product folder, never in the
// work folder the agent can read; the seeded files are 0600 and the folders
// 0700. Session folders idle for 1800 s are swept.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace zembric::runner {

inline constexpr std::chrono::seconds kClaudeSessionIdle{1800};
// A folder without its marker is another task's that is being made: it is
// spared this long.
inline constexpr std::chrono::seconds kUnmarkedGrace{60};
inline constexpr std::string_view kLastUseMarker = ".zembric-lastuse";

std::optional<std::filesystem::path> claude_sessions_dir();
std::optional<std::filesystem::path> claude_json_path();
std::optional<std::filesystem::path> claude_credentials_path();
bool claude_auth_in_env();

// The settings without "mcpServers" and "projects", compact with sorted
// keys; nothing when the bytes are not one JSON value.
std::optional<std::string> strip_claude_json_for_seed(std::string_view bytes);

// Blocking; never fails. `now` is the wall clock (injectable for tests).
void sweep_idle_claude_sessions(std::filesystem::file_time_type now);

// The folder to give the tool as CLAUDE_CONFIG_DIR, or nothing (no
// isolation). A task without a chat session gets "task-{id}", removed with
// remove_task_claude_config. Blocking; never fails.
std::optional<std::filesystem::path> prepare_claude_isolation(
    const util::Uuid& task_id, const std::optional<util::Uuid>& session_id);

void remove_task_claude_config(const util::Uuid& task_id);

}  // namespace zembric::runner
