#include "daemon/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "account/login_command.hpp"
#include "account/logout.hpp"
#include "account/vault_commands.hpp"
#include "account/wallet.hpp"
#include "client/chat_session.hpp"
#include "client/delegate.hpp"
#include "context/console_prompt.hpp"
#include "core/daemon_mode.hpp"
#include "daemon/daemon_commands.hpp"
#include "daemon/mode_run.hpp"
#include "daemon/permission_prompt.hpp"
#include "mcp/bridge_server.hpp"
#include "mcp/mcp_policy_command.hpp"
#include "platform_mcp/server.hpp"
#include "util/error.hpp"

namespace zembric::daemon {
namespace {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

async::Task<void> run_daemon_group(const commands::Daemon& group) {
  if (std::holds_alternative<daemon_command::Logs>(group.command)) {
    co_await run_daemon_logs();
  } else {
    co_await run_daemon_stop();
  }
}

async::Task<void> run_wallet(const commands::Wallet& group, core::DaemonConfig config) {
  account::WalletCommand command;
  if (const auto* ledger = std::get_if<wallet_command::Ledger>(&group.command)) {
    command.value = account::WalletCommand::Ledger{ledger->page, ledger->size};
  }
  const auto text = co_await account::wallet_command_text(command, std::move(config));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void run_mcp_policy_command(const McpCommand& command) {
  const auto text = std::visit(
      Overloaded{
          [](const mcp_command::Allow& c) {
            return mcp::set_mcp_server_rules(c.servers, mcp::McpServerRule::allow);
          },
          [](const mcp_command::Deny& c) {
            return mcp::set_mcp_server_rules(c.servers, mcp::McpServerRule::deny);
          },
          [](const mcp_command::Unset& c) { return mcp::unset_mcp_server_rules(c.servers); },
          [](const mcp_command::Default& c) { return mcp::set_mcp_default_stance(c.stance); },
          [](const mcp_command::List&) { return mcp::mcp_policy_listing(); },
      },
      command);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

async::Task<void> dispatch(Cli cli, core::DaemonConfig config) {
  if (!cli.command) {
    co_await run_daemon_mode(std::move(cli), std::move(config));
    co_return;
  }
  const auto command = *cli.command;
  if (const auto* group = std::get_if<commands::Daemon>(&command)) {
    co_await run_daemon_group(*group);
    co_return;
  }
  if (std::holds_alternative<commands::Login>(command)) {
    co_await account::run_login(config.relay_url);
    co_return;
  }
  if (std::holds_alternative<commands::Logout>(command)) {
    co_await account::run_logout(config.relay_url);
    co_return;
  }
  if (std::holds_alternative<commands::Enrol>(command)) {
    co_await account::run_enrol(config.relay_url);
    co_return;
  }
  if (const auto* vault = std::get_if<commands::Vault>(&command)) {
    if (std::holds_alternative<vault_command::Setup>(vault->command)) {
      co_await account::run_vault_setup(config.relay_url);
    } else if (std::holds_alternative<vault_command::Unlock>(vault->command)) {
      co_await account::run_vault_unlock(config.relay_url);
    } else {
      account::vault_lock();
    }
    co_return;
  }
  if (const auto* escrow = std::get_if<commands::Escrow>(&command)) {
    const auto& init = std::get<escrow_command::Init>(escrow->command);
    co_await account::run_escrow_init(config.relay_url, init.admin_secret);
    co_return;
  }
  if (const auto* dispute = std::get_if<commands::Dispute>(&command)) {
    const auto& open = std::get<dispute_command::Open>(dispute->command);
    co_await account::run_dispute_open(config.relay_url, open.delegation_id, open.admin_secret);
    co_return;
  }
  if (const auto* context = std::get_if<commands::Context>(&command)) {
    co_await run_context_command(*context, config);
    co_return;
  }
  if (const auto* bridge = std::get_if<commands::McpBridge>(&command)) {
    co_await mcp::run_mcp_bridge(bridge->delegation_id);
    co_return;
  }
  if (std::holds_alternative<commands::McpServe>(command)) {
    co_await platform_mcp::run_mcp_server(std::move(config));
    co_return;
  }
  if (const auto* permission = std::get_if<commands::Permission>(&command)) {
    const auto& prompt = std::get<permission_command::Prompt>(permission->command);
    co_await run_permission_prompt_loop(prompt.once,
                                        core::resolve_ipc_pipe_path(core::DaemonMode::user),
                                        std::make_shared<context::Console>());
    co_return;
  }
  if (const auto* delegate = std::get_if<commands::Delegate>(&command)) {
    co_await client::run_delegate({.prompt = delegate->prompt,
                                   .model = delegate->model,
                                   .max_coins = delegate->max_coins,
                                   .timeout_secs = delegate->timeout},
                                  std::move(config));
    co_return;
  }
  if (const auto* session = std::get_if<commands::DelegateSession>(&command)) {
    co_await client::run_chat_session(std::move(config), {.model = session->model,
                                                          .max_coins = session->max_coins,
                                                          .timeout_secs = session->timeout});
    co_return;
  }
  if (const auto* wallet = std::get_if<commands::Wallet>(&command)) {
    co_await run_wallet(*wallet, std::move(config));
    co_return;
  }
  std::visit(Overloaded{
                 [](const commands::Login&) {},
                 [](const commands::Logout&) {},
                 [](const commands::Enrol&) {},
                 [](const commands::McpBridge&) {},
                 [](const commands::McpServe&) {},
                 [](const commands::Delegate&) {},
                 [](const commands::DelegateSession&) {},
                 [](const commands::Daemon&) {},
                 [](const commands::Mcp& mcp) { run_mcp_policy_command(mcp.command); },
                 [](const commands::Permission&) {},
                 [](const commands::Context&) {},
                 [](const commands::Wallet&) {},
                 [](const commands::Vault&) {},
                 [](const commands::Escrow&) {},
                 [](const commands::Dispute&) {},
             },
             command);
}

}  // namespace zembric::daemon
