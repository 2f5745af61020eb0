#pragma once
// Whether a freshly built bundle of a project may leave this machine: the
// project's stance decides whether the user confirms it first (queued for
// the local prompt clients), and whatever lets it go, the project's include
// filters are applied before it does. A question no client has taken is
// answered within 5 s or takes the default: a strict project's bundle stays
// home; under the other stances it ships once, and no approval is stored
// that nobody gave. A question a client has taken and shown to its person
// waits for that person's answer, or for that client's end, which is a no.
// The question is queued only when a client can see it (a
// context.next_pending call waits, or one was seen in the last 10 s);
// otherwise that silent outcome applies at once.

#include <chrono>
#include <filesystem>

#include "async/clock.hpp"
#include "protocol/context_bundle.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

inline constexpr std::chrono::seconds kContextConfirmWait{5};
// How long after its last context.next_pending call a client still counts as
// watching: a chat between two long polls, or a prompt command that looks
// without waiting.
inline constexpr std::chrono::seconds kContextWatcherRecent{10};

// Filters `bundle` in place, or throws "context-bundle confirmation rejected
// for project '{key}' (shape hash {hash}); delegation aborted".
async::Task<void> gate_context_bundle(UserDaemonState& state, util::Uuid delegation_id,
                                      std::filesystem::path project,
                                      protocol::ContextBundle& bundle,
                                      const async::Clock& clock = *async::steady_clock());

}  // namespace zembric::user
