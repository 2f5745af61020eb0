#pragma once
// The parsed options of `delegate` and `delegate-session`. The daemon's
// command line builds them.

#include <cstdint>
#include <optional>
#include <string>

namespace zembric::client {

struct DelegateCommand {
  std::optional<std::string> prompt;
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout = 0;  // seconds
  bool operator==(const DelegateCommand&) const = default;
};

struct DelegateSessionCommand {
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout = 0;  // seconds
  bool operator==(const DelegateSessionCommand&) const = default;
};

}  // namespace zembric::client
