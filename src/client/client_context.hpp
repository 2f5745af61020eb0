#pragma once
// What the delegate command and the chat are lent: how the user daemon is
// reached, how tokens are read, the time they wait on, and the periods of
// their polls. Tests swap these.

#include <chrono>
#include <memory>
#include <string>

#include "account/access_token.hpp"
#include "async/clock.hpp"
#include "client/user_daemon_link.hpp"
#include "util/uuid.hpp"

namespace zembric::client {

struct ClientContext {
  UserDaemonLink daemon = default_user_daemon_link();
  account::TokenAccess tokens{};
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
  // Between two polls of a delegation's live output.
  std::chrono::milliseconds follow_period{100};
  // After a permission poll that could not reach the daemon.
  std::chrono::milliseconds permission_retry_pause{5000};
  // The whole saving lookup.
  std::chrono::milliseconds saving_lookup_timeout{5000};
  // What this client submits and polls questions under: the daemon offers it
  // the questions of its own delegations only, never another chat's.
  std::string asker_id = util::Uuid::v4().to_string();
};

}  // namespace zembric::client
