#pragma once
// The durations of the agent's relayed tool calls: the MCP bridge of a task
// appends one line per call to "tools-{delegation id}.tmp" in the product
// folder; the runner takes the list once the model tool has ended.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"

namespace zembric::runner {

std::filesystem::path tool_durations_path(const std::filesystem::path& product_dir,
                                          const util::Uuid& delegation_id);

// The lines of the file that read as unsigned decimal numbers (an optional
// "+"), in file order; the others are skipped.
std::vector<std::uint64_t> parse_tool_durations(std::string_view text);

// Reads and deletes the file. Never fails: a missing file gives an empty list
// silently; an unreadable or non-UTF-8 file is logged and left in place.
// Blocking: call it through async::run_blocking.
std::vector<std::uint64_t> take_tool_durations(const util::Uuid& delegation_id);

}  // namespace zembric::runner
