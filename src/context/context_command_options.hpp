#pragma once
// The parsed options of the `context` group, one record per subcommand. The
// daemon's command line builds them.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zembric::context {

namespace context_command {
struct Catalog {
  bool operator==(const Catalog&) const = default;
};
struct Push {
  bool operator==(const Push&) const = default;
};
struct Pull {
  bool operator==(const Pull&) const = default;
};
struct Probe {
  bool operator==(const Probe&) const = default;
};
struct Export {
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> session_id;
  bool operator==(const Export&) const = default;
};
struct Show {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> session_id;
  bool json = false;
  bool operator==(const Show&) const = default;
};
struct Configure {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stance;  // "auto_approve", "prompt" or "strict"
  bool no_history = false;
  bool no_mcp = false;
  bool no_hooks = false;
  bool no_skills = false;
  bool no_slash_commands = false;
  bool no_claude_md = false;
  bool no_user_global = false;
  bool approve = false;
  bool reset = false;
  bool operator==(const Configure&) const = default;
};
struct Prompt {
  bool once = false;
  bool operator==(const Prompt&) const = default;
};
}  // namespace context_command
using ContextCommand =
    std::variant<context_command::Catalog, context_command::Push, context_command::Pull,
                 context_command::Probe, context_command::Export, context_command::Show,
                 context_command::Configure, context_command::Prompt>;

}  // namespace zembric::context
