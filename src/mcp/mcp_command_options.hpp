#pragma once
// The parsed options of the commands this folder runs: `mcp-bridge` and the
// `mcp` policy group. The daemon's command line builds them.

#include <string>
#include <variant>
#include <vector>

namespace zembric::mcp {

// `mcp-bridge`: the delegation it serves, as canonical UUID text.
struct BridgeCommand {
  std::string delegation_id;
  bool operator==(const BridgeCommand&) const = default;
};

namespace mcp_command {
struct Allow {
  std::vector<std::string> servers;
  bool operator==(const Allow&) const = default;
};
struct Deny {
  std::vector<std::string> servers;
  bool operator==(const Deny&) const = default;
};
struct Unset {
  std::vector<std::string> servers;
  bool operator==(const Unset&) const = default;
};
struct Default {
  std::string stance;  // "allow", "deny" or "prompt"
  bool operator==(const Default&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace mcp_command
using McpCommand = std::variant<mcp_command::Allow, mcp_command::Deny, mcp_command::Unset,
                                mcp_command::Default, mcp_command::List>;

}  // namespace zembric::mcp
