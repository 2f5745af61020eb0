#include "user/user_ipc_services.hpp"

#include <fmt/format.h>

#include "account/access_token.hpp"
#include "async/outcome.hpp"
#include "util/error.hpp"

namespace zembric::user {

UserIpcServices default_user_ipc_services() {
  return UserIpcServices{
      .access_token = [](std::string base) { return account::get_access_token(base); },
      .build_envelope = daemon_envelope_builder(),
      .clock = async::steady_clock(),
      .open_chats = OpenChatFile::in_product_folder()};
}

async::Task<std::string> daemon_access_token(const UserIpcContext& context) {
  auto fresh = co_await async::capture(context.services.access_token(context.state->api_base_url));
  if (fresh) {
    auto token = std::move(fresh).value();
    context.state->set_access_token(token);
    co_return token;
  }
  auto stored = context.state->access_token();
  if (!stored.empty()) co_return stored;
  throw util::Error(
      fmt::format("daemon could not obtain a valid access token ({}) \u2014 run `zembric login`",
                  util::outermost_message(fresh.error())));
}

}  // namespace zembric::user
