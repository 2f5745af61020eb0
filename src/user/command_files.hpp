#pragma once
// Files the donor's agent never writes, whatever the folder rules admit: the
// files that define commands this machine runs (the MCP server lists of the
// project and of the user's agent tools, Claude Code's settings with their
// hooks, version control internals with their hooks and configuration, the
// hook folders and lists of git's hook managers), and everything in the
// product folder (project trust, the MCP policy, the hook registry, keys and
// tokens). A write to one of them would let the agent choose what runs here
// next, or trust it itself. Home's hidden entries are kept out of reach by
// `hidden_home`, whatever they hold.

#include <filesystem>

namespace zembric::user {

// `path` as the file operation would reach it (absolute, normalised, links
// of its existing part resolved). Names are compared without regard to
// ASCII case, so a folder on a case-insensitive file system is covered too.
bool defines_commands_or_trust(const std::filesystem::path& path);

// Whether `path` (as above) is the product folder or inside it: its device
// key and tokens are this machine's sign-in, so the agent reads nothing there
// either.
bool inside_product_folder(const std::filesystem::path& path);

}  // namespace zembric::user
