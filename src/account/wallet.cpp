#include "account/wallet.hpp"

#include <fmt/format.h>

#include <utility>

#include "console/console_text.hpp"
#include "http/decode.hpp"

namespace zembric::account {

namespace {

template <class T>
async::Task<T> wallet_get(const ServiceSession& session, std::string_view label, std::string path) {
  http::CallTexts texts = http::CallTexts::for_call(http::Method::get, label);
  texts.show_body = http::ShowBody::no;
  co_return co_await session.get<T>(std::move(path), std::move(texts));
}

}  // namespace

async::Task<WalletSnapshot> fetch_wallet_snapshot(const ServiceSession& session) {
  co_return co_await wallet_get<WalletSnapshot>(session, kWalletPath, std::string(kWalletPath));
}

async::Task<LedgerPage> fetch_ledger_page(const ServiceSession& session, std::uint32_t page,
                                          std::uint32_t size) {
  co_return co_await wallet_get<LedgerPage>(
      session, kLedgerPath, fmt::format("{}?page={}&size={}", kLedgerPath, page, size));
}

std::string format_wallet_balance(const WalletSnapshot& snapshot) {
  std::string out = fmt::format("Balance: {} coins\n", snapshot.coinBalance);
  if (snapshot.pendingEscrow && *snapshot.pendingEscrow > 0) {
    out += fmt::format("Escrow held: {} coins\n", *snapshot.pendingEscrow);
  }
  return out;
}

std::string format_ledger_page(const LedgerPage& page) {
  if (page.content.empty()) return "No ledger entries on this page.\n";
  std::string out =
      fmt::format("{:<26}  {:<10}  {:>8}  {}\n", "When", "Type", "Amount", "description");
  out += std::string(70, '-');
  out += '\n';
  for (const auto& entry : page.content) {
    const std::string amount =
        entry.amount >= 0 ? fmt::format("+{}", entry.amount) : fmt::format("{}", entry.amount);
    out += fmt::format(
        "{:<26}  {:<10}  {:>8}  {}\n", console::strip_terminal_controls(entry.createdAt),
        console::strip_terminal_controls(entry.txType), amount,
        entry.description ? console::strip_terminal_controls(*entry.description) : "-");
  }
  return out;
}

async::Task<std::string> wallet_command_text(WalletCommand command, core::DaemonConfig config,
                                             TokenAccess access, http::ClientOptions options) {
  const ServiceSession session = stored_login_session(config.relay_url, std::move(access), options);
  if (const auto* ledger = std::get_if<WalletCommand::Ledger>(&command.value)) {
    co_return format_ledger_page(co_await fetch_ledger_page(session, ledger->page, ledger->size));
  }
  co_return format_wallet_balance(co_await fetch_wallet_snapshot(session));
}

}  // namespace zembric::account
