#include "account/wallet.hpp"

#include <fmt/format.h>

#include <utility>

#include "account/console_text.hpp"
#include "http/decode.hpp"

namespace zembric::account {

namespace {

template <class T>
async::Task<T> wallet_get(std::string base_url, std::string access_token, std::string_view label,
                          std::string path, http::ClientOptions options) {
  const http::RestClient client(base_url, options);
  http::CallTexts texts = http::CallTexts::for_call(http::Method::get, label);
  texts.show_body = http::ShowBody::no;
  co_return co_await http::fetch<T>(
      client,
      http::Request{.method = http::Method::get,
                    .path = std::move(path),
                    .options = {.bearer_token = std::move(access_token)}},
      std::move(texts));
}

}  // namespace

async::Task<WalletSnapshot> fetch_wallet_snapshot(std::string base_url, std::string access_token,
                                                  http::ClientOptions options) {
  co_return co_await wallet_get<WalletSnapshot>(std::move(base_url), std::move(access_token),
                                                kWalletPath, std::string(kWalletPath), options);
}

async::Task<LedgerPage> fetch_ledger_page(std::string base_url, std::string access_token,
                                          std::uint32_t page, std::uint32_t size,
                                          http::ClientOptions options) {
  co_return co_await wallet_get<LedgerPage>(
      std::move(base_url), std::move(access_token), kLedgerPath,
      fmt::format("{}?page={}&size={}", kLedgerPath, page, size), options);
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
    out += fmt::format("{:<26}  {:<10}  {:>8}  {}\n", strip_terminal_controls(entry.createdAt),
                       strip_terminal_controls(entry.txType), amount,
                       entry.description ? strip_terminal_controls(*entry.description) : "-");
  }
  return out;
}

async::Task<std::string> wallet_command_text(WalletCommand command, core::DaemonConfig config,
                                             TokenAccess access, http::ClientOptions options) {
  std::string token;
  try {
    token = co_await get_access_token(config.relay_url, std::move(access));
  } catch (...) {
    util::rethrow_with_context("unable to obtain a fresh access token; run `zembric login` first");
  }
  if (const auto* ledger = std::get_if<WalletCommand::Ledger>(&command.value)) {
    const LedgerPage page = co_await fetch_ledger_page(config.relay_url, std::move(token),
                                                       ledger->page, ledger->size, options);
    co_return format_ledger_page(page);
  }
  const WalletSnapshot snapshot =
      co_await fetch_wallet_snapshot(config.relay_url, std::move(token), options);
  co_return format_wallet_balance(snapshot);
}

}  // namespace zembric::account
