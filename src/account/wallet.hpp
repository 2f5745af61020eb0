#pragma once
// The user's coin wallet: the balance with the coins held in escrow, and one
// page of the transaction ledger. Both are read-only GETs; the text shown for
// them is built here and printed by the command line (or the chat's
// /balance).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "account/access_token.hpp"
#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "http/client.hpp"
#include "json/record.hpp"

namespace zembric::account {

struct WalletCommand {
  struct Balance {};
  struct Ledger {
    std::uint32_t page = 0;
    std::uint32_t size = 30;
  };
  std::variant<Balance, Ledger> value;
};

struct WalletSnapshot {
  std::int64_t coinBalance = 0;
  std::optional<std::int64_t> pendingEscrow;
};

constexpr auto describe_record(std::type_identity<WalletSnapshot>) {
  return json::record<WalletSnapshot>(
      "WalletSnapshot", json::field("coinBalance", &WalletSnapshot::coinBalance),
      json::field("pendingEscrow", &WalletSnapshot::pendingEscrow).skip_if_none());
}

struct LedgerEntry {
  std::int64_t amount = 0;
  std::string txType;
  std::optional<std::string> description;
  std::string createdAt;  // shown as received, never parsed
};

constexpr auto describe_record(std::type_identity<LedgerEntry>) {
  return json::record<LedgerEntry>(
      "LedgerEntry", json::field("amount", &LedgerEntry::amount),
      json::field("txType", &LedgerEntry::txType),
      json::field("description", &LedgerEntry::description).skip_if_none(),
      json::field("createdAt", &LedgerEntry::createdAt));
}

struct LedgerPage {
  std::vector<LedgerEntry> content;
};

constexpr auto describe_record(std::type_identity<LedgerPage>) {
  return json::record<LedgerPage>("LedgerPage", json::field("content", &LedgerPage::content));
}

inline constexpr std::string_view kWalletPath = "/wallet";
inline constexpr std::string_view kLedgerPath = "/wallet/ledger";

// GET /wallet with the bearer token. Errors: "GET /wallet request failed",
// "GET /wallet rejected" (over the status, body not shown), "GET /wallet
// returned malformed JSON".
async::Task<WalletSnapshot> fetch_wallet_snapshot(const ServiceSession& session);

// GET /wallet/ledger?page={page}&size={size}; errors as above with
// "GET /wallet/ledger".
async::Task<LedgerPage> fetch_ledger_page(const ServiceSession& session, std::uint32_t page,
                                          std::uint32_t size);

// "Balance: {} coins\n", then "Escrow held: {} coins\n" when coins are held.
std::string format_wallet_balance(const WalletSnapshot& snapshot);

// "No ledger entries on this page.\n" for an empty page; else the header,
// 70 dashes and one line per entry: createdAt (26 wide), txType (10), the
// signed amount right-aligned (8), the description or "-". Service texts are
// shown without terminal control characters.
std::string format_ledger_page(const LedgerPage& page);

// The whole output of `wallet balance` / `wallet ledger`: a token from
// get_access_token (failure: "unable to obtain a fresh access token; run
// `zembric login` first" over the AuthError), the call, then the text. Nothing
// is returned before the answer has been decoded.
async::Task<std::string> wallet_command_text(WalletCommand command, core::DaemonConfig config,
                                             TokenAccess access = {},
                                             http::ClientOptions options = {});

}  // namespace zembric::account
