#pragma once
// Handing a delegation's task to its donor: the sealed envelope is built and
// posted exactly once, by whichever side comes second, the submission (its
// stash) or the donor's handshake reply (the session key). Each side takes
// the stash out under its lock before it builds, so only one of them posts.

#include <functional>
#include <memory>
#include <string_view>

#include "user/pending_submission.hpp"
#include "user/task_envelope.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

// Builds and seals the task envelope of `submission` for delegation `id`
// under `key`: build_task_envelope in the daemon; tests swap it.
using TaskEnvelopeBuilder = std::function<async::Task<BuiltEnvelope>(
    std::shared_ptr<UserDaemonState> state, PendingSubmission submission, DelegationStore::Key key,
    util::Uuid id)>;

TaskEnvelopeBuilder daemon_envelope_builder();

// POST /delegations/{id}/envelope with the envelope (and the escrow copy when
// there is one). On success the delegation is "running" and the envelope's
// turn-delta plan becomes the session's base. Throws "envelope POST failed:
// HTTP {status}: {body}" or the transport error.
async::Task<void> post_task_envelope(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                     BuiltEnvelope built);

// The submission side, once the service answered the submission and the
// delegation is held: stashes the submission, then, when the handshake has
// already given the session key, takes it back and builds and posts the
// envelope itself with `build`. Never fails: a failed build or post is
// logged ("late envelope seal failed", "late envelope POST failed").
async::Task<void> hand_over_submission(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                       PendingSubmission submission,
                                       TaskEnvelopeBuilder build = daemon_envelope_builder());

// The relay side, once the session key is registered: builds and posts the
// stashed submission, if it is still there. Never fails: a failed build or
// post is logged.
async::Task<void> send_stashed_envelope(std::shared_ptr<UserDaemonState> state, util::Uuid id,
                                        DelegationStore::Key key);

}  // namespace zembric::user
