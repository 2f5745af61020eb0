#pragma once
// Finding the model command-line tools ("claude", "gemini") a donor runs.
// They are usually installed with npm's global install, whose folder is often
// missing from the daemon's own PATH (a service or a login shell differs from
// the user's interactive one), so the search goes on in npm's global folder
// after PATH.
//
// A hit is a regular file (links followed) with an execute bit. Failures of
// any kind (unset variables, unreadable folders, npm missing or failing) are
// simply "not found here". Only the npm prefix is cached, once per process;
// found paths are searched afresh every time.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zembric::platform {

// `folder`/`name` when it is an executable regular file.
std::optional<std::filesystem::path> find_executable_in_dir(const std::filesystem::path& folder,
                                                            std::string_view name);

// The first PATH entry (split on ':', empty entries skipped) holding `name`.
std::optional<std::filesystem::path> search_path_for_cli(std::string_view name);

// The first "prefix" line with a value in ~/.npmrc: "prefix", then any '='
// and spaces, the rest trimmed and stripped of surrounding double quotes.
std::optional<std::filesystem::path> read_npmrc_prefix();

// What `npm config get prefix` prints (npm found on PATH only), trimmed;
// none for a failure, empty text, "undefined" or "null".
std::optional<std::filesystem::path> query_npm_prefix();

// NPM_CONFIG_PREFIX when set and not empty, else read_npmrc_prefix, else
// query_npm_prefix. Not cached.
std::optional<std::filesystem::path> compute_npm_global_prefix();

// compute_npm_global_prefix, computed on first use and kept for the process
// (a none result included).
std::optional<std::filesystem::path> npm_global_prefix();

// PATH first, then "{npm prefix}/bin". The npm prefix is only computed when
// PATH misses.
std::optional<std::filesystem::path> locate_cli_binary(std::string_view name);

}  // namespace zembric::platform
