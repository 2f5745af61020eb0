#pragma once
// What the service says of a delegation (GET /delegations/{id}), and the
// answers the relay could not hand over: a donor that answers while this
// daemon is away from the relay leaves its result with the service, which
// keeps it with the delegation until the delegation's next task starts. A
// turn that lost the relay asks for it once the daemon is back on the relay,
// and once more when its wait runs out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

// The code of a turn that lost the relay and whose answer never came.
inline constexpr std::string_view kNoAnswerCode = "NO_ANSWER";

// The body of GET /delegations/{id}, asked with the stored token; nothing
// when the service gave no answer or refused (status 400 or more). Never
// fails.
async::Task<std::optional<std::string>> fetch_delegation_status(
    std::shared_ptr<UserDaemonState> state, util::Uuid id);

// The result the service keeps for the delegation, taken as a relayed one
// is, while the delegation's current turn still waits for a lost answer
// (one that came over the relay meanwhile stands). Never fails: a result
// that does not open ends the turn as unreadable.
async::Task<void> take_kept_result(std::shared_ptr<UserDaemonState> state, util::Uuid id);

// take_kept_result for every delegation that lost its answer; run once the
// daemon is back on the relay, so that the service relays anything newer.
async::Task<void> take_kept_results(std::shared_ptr<UserDaemonState> state);

// A turn that lost the relay and whose wait of `waited_secs` ran out: takes
// the kept result, or ends the turn with a failure that says why no answer
// came, so that neither the client nor the delegation waits on. Never fails.
async::Task<void> end_turn_without_answer(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                          std::uint64_t waited_secs);

}  // namespace zembric::user
