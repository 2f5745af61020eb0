#pragma once
// One connection of the user daemon to the service's relay: opens
// "{relay}/ws/user" with the user's access token and dispatches every inbound
// frame until the connection is gone. Phases of delegations are kept in the
// shared state; every per-delegation frame goes to the frame handlers in a
// task of its own, owned by `tasks`. Once the service greets the
// connection, the answers that lost relay connections left with it are taken.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "relay/relay_client.hpp"
#include "user/frame_handlers.hpp"
#include "user/log_target.hpp"
#include "user/user_daemon_state.hpp"

namespace zembric::user {

struct UserRelaySession {
  std::string relay_url;
  std::string access_token;
  std::shared_ptr<UserDaemonState> state;
  std::shared_ptr<UserFrameHandlers> handlers;
  async::TaskSpawner tasks{};
  relay::RelayOptions options{};
};

// Never ends successfully: fails with "connecting to relay" over the connect
// error, or with "relay disconnected" once the connection is over and every
// frame it delivered has been dispatched.
async::Task<void> run_user_relay_session(UserRelaySession session);

// The local phase of a relay state word, compared exactly.
std::optional<std::string_view> delegation_phase_from_state(std::string_view state);

// A relay that refused the user upgrade with 404: the endpoint is not
// deployed there.
bool is_http_404_error(const std::exception_ptr& error);

}  // namespace zembric::user
