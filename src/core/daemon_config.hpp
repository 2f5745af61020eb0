#pragma once
// The daemon's settings record and its file, config.toml in the product folder.
// The file is read once per process; it is written only in full.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_mode.hpp"
#include "core/service_placeholders.hpp"

namespace zembric::core {

// The member initialisers are the built-in defaults. The file holds the same
// keys, in this order, at the top level.
struct DaemonConfig {
  DaemonMode mode = DaemonMode::user;
  std::string relay_url{kPlaceholderServiceBaseUrl};
  std::optional<std::string> access_token;
  std::uint8_t max_concurrent_tasks = 2;
  std::optional<std::string> quiet_hours_start;  // kept as written, never parsed
  std::optional<std::string> quiet_hours_end;
  std::optional<std::uint64_t> per_task_token_cap;
  std::optional<std::uint64_t> weekly_token_budget;  // absent: no weekly cap
  std::vector<std::string> excluded_categories;
  std::string donor_model = "claude-sonnet-4-6";
  std::vector<std::string> donor_models;
  std::optional<std::string> plan_type;
  std::uint64_t idle_timeout_seconds = 30;  // 0 turns the idle watcher off

  bool operator==(const DaemonConfig&) const = default;
};

DaemonConfig default_daemon_config();

// Reads config.toml from the product folder (creating the folder). A file
// whose metadata cannot be read (most often: no file) gives the defaults; keys
// the file leaves out keep theirs, unknown keys and tables are ignored. Any
// other failure throws util::Error with the reader's message and the value's
// line and column (or util::OsError when the file cannot be read); nothing
// is applied partly.
DaemonConfig load_daemon_config();

// The whole TOML document: one "key = value" line per field in declaration
// order, absent optional fields left out, lists as inline arrays ("[]" when
// empty). Throws util::Error "out-of-range value for u64 type" when an
// unsigned value exceeds the TOML integer range.
std::string serialize_daemon_config_toml(const DaemonConfig& config);

// The models a donor serves: donor_models when it has any entry, else
// donor_model alone.
std::vector<std::string> donor_model_list(const DaemonConfig& config);

}  // namespace zembric::core
