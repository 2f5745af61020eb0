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

#include "account/account_command_options.hpp"
#include "client/delegate_command_options.hpp"
#include "context/context_command_options.hpp"
#include "mcp/mcp_command_options.hpp"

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

// Each group's records live with the folder that runs it.
namespace mcp_command = mcp::mcp_command;
using McpCommand = mcp::McpCommand;

namespace permission_command {
struct Prompt {
  bool once = false;
  bool operator==(const Prompt&) const = default;
};
}  // namespace permission_command
using PermissionCommand = std::variant<permission_command::Prompt>;

namespace context_command = context::context_command;
using ContextCommand = context::ContextCommand;

namespace wallet_command = account::wallet_command;
using WalletCommand = account::WalletSubcommand;
namespace vault_command = account::vault_command;
using VaultCommand = account::VaultCommand;
namespace escrow_command = account::escrow_command;
using EscrowCommand = account::EscrowCommand;
namespace dispute_command = account::dispute_command;
using DisputeCommand = account::DisputeCommand;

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
using McpBridge = mcp::BridgeCommand;
struct McpServe {
  bool operator==(const McpServe&) const = default;
};
using Delegate = client::DelegateCommand;
using DelegateSession = client::DelegateSessionCommand;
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
