#pragma once
// The sealed task envelope of one delegation: which project context travels
// with the prompt (a full bundle through the context gate, or a turn delta
// against the base the donor holds), the content policy's screening of the
// outgoing text, the envelope sealed under the session key, and the prompt
// sealed a second time to the service's escrow key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/session_crypto.hpp"
#include "protocol/context_bundle.hpp"
#include "user/pending_submission.hpp"
#include "user/turn_base_cache.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct BuiltEnvelope {
  std::string envelope_b64;               // nonce + secret box, base64url
  std::optional<std::string> escrow_b64;  // the prompt sealed to the escrow key
  // For a submission with a session id: what the turn-delta base becomes
  // once this envelope was posted (and only then).
  std::optional<std::pair<std::string, TurnPlan>> turn_plan;
};

// Builds and seals the envelope. Throws util::Error with the gate's
// rejection or the content policy's refusal; nothing is left behind then
// (no base is remembered, no session linked).
async::Task<BuiltEnvelope> build_task_envelope(std::shared_ptr<UserDaemonState> state,
                                               util::Uuid delegation_id, std::string_view version,
                                               const PendingSubmission& submission,
                                               const core::SessionKeyBytes& session_key);

// The policy to screen with: the cached one while under 300 s old, else a
// fresh fetch, else (the fetch failed) the cached one of any age; none when
// nothing was ever fetched. Never fails.
async::Task<std::optional<ContentPolicy>> resolve_content_policy(UserDaemonState& state);

// The prompt followed, line by line, by the bundle's non-empty instruction
// texts and its MCP server names: what the content policy screens.
void append_bundle_text_for_policy(std::string& text, const protocol::ContextBundle& bundle);

}  // namespace zembric::user
