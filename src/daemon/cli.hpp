#pragma once
// The parsed command line of zembric-daemon: global options, at most one
// subcommand (groups hold one inner subcommand), and the parse that produces
// them or ends with help, version or a usage error.
//
// The entry calls parse_cli_or_exit(argc, argv) first, before logging exists.
// Code that must not exit (tests, a launcher) calls parse_cli and catches
// CliExit.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zembric::daemon {

// UUID-valued fields hold the canonical text (lower-case, hyphenated); every
// accepted input form is normalised to it by the parse.
using UuidText = std::string;

namespace daemon_command {
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Logs {
  bool operator==(const Logs&) const = default;
};
}  // namespace daemon_command
using DaemonCommand = std::variant<daemon_command::Stop, daemon_command::Logs>;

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

namespace permission_command {
struct Prompt {
  bool once = false;
  bool operator==(const Prompt&) const = default;
};
}  // namespace permission_command
using PermissionCommand = std::variant<permission_command::Prompt>;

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

namespace wallet_command {
struct Balance {
  bool operator==(const Balance&) const = default;
};
struct Ledger {
  std::uint32_t page = 0;
  std::uint32_t size = 0;
  bool operator==(const Ledger&) const = default;
};
}  // namespace wallet_command
using WalletCommand = std::variant<wallet_command::Balance, wallet_command::Ledger>;

namespace vault_command {
struct Setup {
  bool operator==(const Setup&) const = default;
};
struct Unlock {
  bool operator==(const Unlock&) const = default;
};
struct Lock {
  bool operator==(const Lock&) const = default;
};
}  // namespace vault_command
using VaultCommand = std::variant<vault_command::Setup, vault_command::Unlock, vault_command::Lock>;

namespace escrow_command {
struct Init {
  std::optional<std::string> admin_secret;
  bool operator==(const Init&) const = default;
};
}  // namespace escrow_command
using EscrowCommand = std::variant<escrow_command::Init>;

namespace dispute_command {
struct Open {
  UuidText delegation_id;
  std::optional<std::string> admin_secret;
  bool operator==(const Open&) const = default;
};
}  // namespace dispute_command
using DisputeCommand = std::variant<dispute_command::Open>;

// One record per top-level subcommand; a group's record holds its inner
// subcommand.
namespace commands {
struct Login {
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Enrol {
  bool operator==(const Enrol&) const = default;
};
struct McpBridge {
  UuidText delegation_id;
  bool operator==(const McpBridge&) const = default;
};
struct McpServe {
  bool operator==(const McpServe&) const = default;
};
struct Delegate {
  std::optional<std::string> prompt;
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout = 0;  // seconds
  bool operator==(const Delegate&) const = default;
};
struct DelegateSession {
  std::string model;
  std::uint64_t max_coins = 0;
  std::uint64_t timeout = 0;  // seconds
  bool operator==(const DelegateSession&) const = default;
};
struct Daemon {
  DaemonCommand command;
  bool operator==(const Daemon&) const = default;
};
struct Mcp {
  McpCommand command;
  bool operator==(const Mcp&) const = default;
};
struct Permission {
  PermissionCommand command;
  bool operator==(const Permission&) const = default;
};
struct Context {
  ContextCommand command;
  bool operator==(const Context&) const = default;
};
struct Wallet {
  WalletCommand command;
  bool operator==(const Wallet&) const = default;
};
struct Vault {
  VaultCommand command;
  bool operator==(const Vault&) const = default;
};
struct Escrow {
  EscrowCommand command;
  bool operator==(const Escrow&) const = default;
};
struct Dispute {
  DisputeCommand command;
  bool operator==(const Dispute&) const = default;
};
}  // namespace commands

using Commands =
    std::variant<commands::Login, commands::Logout, commands::Enrol, commands::McpBridge,
                 commands::McpServe, commands::Delegate, commands::DelegateSession,
                 commands::Daemon, commands::Mcp, commands::Permission, commands::Context,
                 commands::Wallet, commands::Vault, commands::Escrow, commands::Dispute>;

struct Cli {
  std::optional<Commands> command;  // absent: run the daemon in `mode`
  std::string mode;                 // not checked here; the mode run rejects unknown ones
  std::optional<std::string> relay_url;
  std::optional<std::string> access_token;
  std::string log;
  bool background = false;
  std::optional<std::string> model;
  bool pick_model = false;
  std::optional<std::uint8_t> max_concurrent;
  std::optional<std::uint64_t> per_task_tokens;
  std::optional<std::uint64_t> weekly_budget;
  std::optional<std::uint64_t> idle;  // seconds
  bool operator==(const Cli&) const = default;
};

// How the parse ends instead of returning a Cli: help or version (status 0,
// text for standard output) or a rejected command line (status 2, text for
// standard error). The text ends with a line break.
class CliExit : public std::exception {
 public:
  CliExit(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }
  bool to_stdout() const noexcept { return status_ == 0; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

// Parses the process arguments; args[0] is the program path and is not
// matched. Environment fallbacks are read during the call. Throws CliExit.
Cli parse_cli(std::span<const std::string> args);

// parse_cli for main(): on CliExit it writes the text to standard output or
// standard error and ends the process with the status.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace zembric::daemon
