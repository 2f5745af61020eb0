#include "user/durable_result.hpp"

#include <exception>
#include <optional>
#include <span>

#include "account/service_session.hpp"
#include "account/vault_client.hpp"
#include "core/sealed_box.hpp"
#include "log/log.hpp"
#include "user/log_target.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace {

std::string current_error() {
  return util::error_chain_text(std::current_exception());
}

}  // namespace

async::Task<void> store_durable_result(util::Uuid delegation_id, std::string result_text,
                                       std::shared_ptr<UserDaemonState> state) {
  const std::string id = delegation_id.to_string();
  std::string token = state->access_token();
  if (token.empty()) co_return;
  const account::ServiceSession session(state->api_base_url,
                                        account::fixed_token(std::move(token)));

  std::optional<std::string> user_key;
  try {
    user_key = co_await account::fetch_key_vault_public_key(session);
  } catch (const std::exception&) {
    ZLOG_DEBUG(kUserLogTarget, "durable result: own pubkey fetch failed", {"delegation_id", id},
               {"error", current_error()});
    co_return;
  }
  if (!user_key) {
    ZLOG_DEBUG(kUserLogTarget, "no user key vault \u2014 skipping durable result",
               {"delegation_id", id});
    co_return;
  }

  std::string escrow_key;
  try {
    escrow_key = co_await account::fetch_escrow_public_key(session);
  } catch (const std::exception&) {
    ZLOG_DEBUG(kUserLogTarget, "durable result: escrow pubkey fetch failed", {"delegation_id", id},
               {"error", current_error()});
    co_return;
  }

  core::SealedForUserAndEscrow sealed;
  try {
    sealed = core::seal_to_user_and_escrow_b64(util::bytes_of(result_text), *user_key, escrow_key);
  } catch (const std::exception&) {
    ZLOG_WARN(kUserLogTarget, "durable result: sealing failed", {"delegation_id", id},
              {"error", current_error()});
    co_return;
  }

  try {
    co_await account::store_durable_result_copy(session, delegation_id, std::move(sealed.user),
                                                std::move(sealed.escrow));
  } catch (const std::exception&) {
    ZLOG_WARN(kUserLogTarget, "durable result: store failed", {"delegation_id", id},
              {"error", current_error()});
    co_return;
  }
  ZLOG_DEBUG(kUserLogTarget, "durable result stored", {"delegation_id", id});
}

}  // namespace zembric::user
