#pragma once
// The durable copy of an opened task result: sealed once to the user's
// key-vault public key and once to the service's escrow key, and left with
// the service so the result can be opened later without the session key.
// Best effort: the outcome is only logged and never touches the delegation.

#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

// Fetches the user's public key (no vault: stops), the escrow key, seals the
// text to both and posts the two boxes. Never throws; every failure is one
// log line. Uses the access token held when it starts for both requests and
// does nothing without one. Meant to be spawned into a task group and not
// awaited by the result handler.
async::Task<void> store_durable_result(util::Uuid delegation_id, std::string result_text,
                                       std::shared_ptr<UserDaemonState> state);

}  // namespace zembric::user
