#pragma once
// The parsed options of the account groups this folder runs: `wallet`,
// `vault`, `escrow` and `dispute`. The daemon's command line builds them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zembric::account {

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
// The parsed form; the run turns it into a WalletCommand.
using WalletSubcommand = std::variant<wallet_command::Balance, wallet_command::Ledger>;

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
  std::string delegation_id;  // canonical UUID text
  std::optional<std::string> admin_secret;
  bool operator==(const Open&) const = default;
};
}  // namespace dispute_command
using DisputeCommand = std::variant<dispute_command::Open>;

}  // namespace zembric::account
