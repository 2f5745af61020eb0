#pragma once
// Runs the daemon's command-line parse the way the process would, with the
// environment fallbacks under the test's control.

#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/cli.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {

// Enough of a Cli to tell two apart in a failure message.
inline void PrintTo(const Cli& cli, std::ostream* out) {
  const auto opt = [](const auto& value) {
    std::ostringstream text;
    if (!value) {
      text << "-";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::uint8_t>) {
      text << static_cast<int>(*value);
    } else {
      text << *value;
    }
    return text.str();
  };
  *out << "{command#" << (cli.command ? std::to_string(cli.command->index()) : "-")
       << " mode=" << cli.mode << " relay_url=" << opt(cli.relay_url)
       << " access_token=" << opt(cli.access_token) << " log=" << cli.log
       << " background=" << cli.background << " model=" << opt(cli.model)
       << " pick_model=" << cli.pick_model << " max_concurrent=" << opt(cli.max_concurrent)
       << " per_task_tokens=" << opt(cli.per_task_tokens)
       << " weekly_budget=" << opt(cli.weekly_budget) << " idle=" << opt(cli.idle) << "}";
}

}  // namespace zembric::daemon

namespace zembric::daemon::cli_tests {

// Clears every variable the command line reads, then sets the given ones, for
// the life of the object.
class CliEnv {
 public:
  explicit CliEnv(const std::vector<std::pair<std::string, std::string>>& values = {}) {
    for (const char* name :
         {"ZEMBRIC_DAEMON_MODE", "ZEMBRIC_RELAY_URL", "ZEMBRIC_ACCESS_TOKEN", "ZEMBRIC_LOG",
          "ZEMBRIC_DONOR_MODEL", "ZEMBRIC_MAX_CONCURRENT", "ZEMBRIC_PER_TASK_TOKENS",
          "ZEMBRIC_WEEKLY_BUDGET", "ZEMBRIC_IDLE_TIMEOUT_SECONDS", "ZEMBRIC_ADMIN_SECRET"}) {
      scopes_.push_back(std::make_unique<zembric::test::ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : values) {
      scopes_.push_back(std::make_unique<zembric::test::ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<zembric::test::ScopedEnv>> scopes_;
};

struct Outcome {
  int status = -1;  // -1 when the parse returned a Cli
  std::string text;
  std::optional<Cli> cli;
};

// Parses "zembric-daemon <words...>".
inline Outcome run_cli(const std::vector<std::string>& words) {
  std::vector<std::string> args{"zembric-daemon"};
  args.insert(args.end(), words.begin(), words.end());
  try {
    return Outcome{-1, "", parse_cli(args)};
  } catch (const CliExit& exit) {
    return Outcome{exit.status(), exit.text(), std::nullopt};
  }
}

// The Cli of a command line with nothing set: mode "user", log "info".
inline Cli default_cli() {
  Cli cli;
  cli.mode = "user";
  cli.log = "info";
  return cli;
}

}  // namespace zembric::daemon::cli_tests
