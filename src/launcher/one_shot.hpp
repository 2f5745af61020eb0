#pragma once
// The options of the default path: a bare prompt (or none, for standard
// input) with the same knobs as `zembric-daemon delegate`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zembric::launcher {

struct OneShot {
  std::optional<std::string> prompt;
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout = 0;
  std::string log;
};

// Parses the arguments (program name excluded) under the command name
// "zembric". Throws daemon::CliExit for --help (status 0) and for a rejected
// command line (status 2).
OneShot parse_one_shot(std::span<const std::string> args);

std::vector<std::string> one_shot_daemon_args(const OneShot& options);

}  // namespace zembric::launcher
