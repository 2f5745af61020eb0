#pragma once
// Writing config.toml for the donor set-up: the whole record in declaration
// order, in a 0600 temporary file beside the target, renamed over it.
//
// The static access token never goes into the file: on a first start it can
// only have come from the command line or the environment, and a secret
// given there must not end up stored in clear. The running daemon keeps it in
// memory.

#include <filesystem>

#include "core/daemon_config.hpp"

namespace zembric::donor {

// The record as it is written: `config` without its static access token.
core::DaemonConfig config_for_file(const core::DaemonConfig& config);

// Errors: "serialising config to TOML", "creating .zembric directory",
// "writing config to {path}", each over the cause. Nothing is left behind
// when it fails.
void write_donor_config_file(const core::DaemonConfig& config, const std::filesystem::path& path);

}  // namespace zembric::donor
