/*
 * Opens what the donor sealed under a delegation's session key and settles the delegation with it.
 * The handshake handlers come first, as the key is looked up in the delegation store when a chunk
 * or result arrives. Streamed chunks are appended to the stored output, and one that cannot be
 * opened is skipped; a final result ends the delegation either with its text and counts or with
 * the error that made it unreadable.
 */
#include "user/result_handlers.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "protocol/turn_delta.hpp"
#include "user/durable_result.hpp"
#include "user/handshake.hpp"
#include "user/log_target.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::user {

// Decodes, opens and then checks the text, and throws at the first step that fails, so a caller
// never sees partial or malformed text. The first two steps add their own context to the error.
std::string open_sealed_text(const core::SessionKeyBytes& key, std::string_view sealed_b64) {
  const auto sealed = util::with_context("base64url decoding result envelope",
                                         [&] { return util::decode_base64url(sealed_b64); });
  const auto plain = util::with_context("opening result envelope under session key", [&] {
    return core::open_envelope(std::span<const std::uint8_t, 32>(key.data(), 32), sealed);
  });
  std::string text(plain.begin(), plain.end());
  if (!util::is_valid_utf8(text)) throw util::Error("decrypted result is not valid UTF-8");
  return text;
}

DelegationFrameHandlers::DelegationFrameHandlers(
    std::shared_ptr<UserDaemonState> state, std::shared_ptr<const core::DeviceKeyPair> device_key,
    std::chrono::milliseconds hold_wait)
    : state_(std::move(state)), device_key_(std::move(device_key)), hold_wait_(hold_wait) {}

async::Task<void> DelegationFrameHandlers::start_handshake(util::Uuid delegation_id) {
  // The base class throws, so a missing device key shows up as a failed handshake task; the
  // delegation itself is not ended here.
  if (!device_key_) co_return co_await RefusingFrameHandlers::start_handshake(delegation_id);
  co_await start_delegation_handshake(state_, device_key_, delegation_id, hold_wait_);
}

async::Task<void> DelegationFrameHandlers::complete_handshake(
    protocol::HandshakeReplyPayload reply) {
  co_await complete_delegation_handshake(state_, std::move(reply));
}

async::Task<void> DelegationFrameHandlers::task_result(protocol::TaskResultPayload payload) {
  co_await take_task_result(state_, std::move(payload));
}

async::Task<void> take_task_result(std::shared_ptr<UserDaemonState> state,
                                   protocol::TaskResultPayload payload) {
  const auto id = payload.delegation_id;
  auto& store = state->delegations;
  // Comes before the key lookup, so the output is marked finished even when the result turns out
  // to be unreadable.
  store.mark_finished(id);
  std::string answer;
  try {
    const auto key = store.session_key(id);
    // Thrown inside the try on purpose: a missing key takes the same path as a bad envelope and
    // ends the delegation as unreadable.
    if (!key) {
      throw util::Error(fmt::format(
          "TaskResult for delegation {} has no session key \u2014 handshake never completed?",
          id.to_string()));
    }
    answer = open_sealed_text(*key, payload.encrypted_envelope);
  } catch (...) {
    // No result will come of this frame: a waiting client learns it now, and
    // the delegation ends here as it does with a readable result.
    state->end_delegation(id, DelegationEnd::unreadable, std::current_exception());
    throw;
  }
  // A chat session's delegation carries its next turns under the same key and
  // stays counted until the session is ended.
  state->chat_sessions.settle_turn(id, answer, util::now_utc());
  // The session link is taken for every readable result, whatever its exit code. The base is
  // evicted only if a session was linked, the exit code is not 0 and the answer holds the resend
  // phrase; with exit code 0 the check stops there and the base stays.
  if (const auto session = store.take_session_link(id);
      session && payload.exit_code != 0 &&
      answer.find(protocol::kResendBasePhrase) != std::string::npos &&
      // The donor lacks the base this session's deltas build on.
      state->envelope_caches.turn_bases.evict(*session)) {
    ZLOG_WARN(kUserLogTarget,
              "donor cache miss detected — evicted chat session; next submit for this client "
              "session will ship a fresh base bundle",
              {"delegation_id", id.to_string()}, {"client_session_id", *session});
  }
  // Kept after the turn is settled and a stale base evicted, so a client woken by this finds both
  // done when it submits again.
  state->end_delegation(id, DelegationEnd::answered,
                        DelegationResult{.result = answer,
                                         .prompt_tokens = payload.prompt_tokens,
                                         .completion_tokens = payload.completion_tokens,
                                         .duration_ms = payload.duration_ms,
                                         .exit_code = payload.exit_code});
  state->touch_activity();
  // Started only after the delegation has ended, so the waiting client is not held up by the
  // storing.
  state->spawn_background(store_durable_result(id, answer, state));
  ZLOG_INFO(kUserLogTarget, "task result decrypted", {"delegation_id", id.to_string()},
            {"exit_code", std::int64_t{payload.exit_code}},
            {"prompt_tokens", payload.prompt_tokens},
            {"completion_tokens", payload.completion_tokens},
            {"result_bytes", static_cast<std::uint64_t>(answer.size())});
  co_return;
}

// The body never suspends. Each chunk runs in a task of its own, so an await added before the
// append could let a later chunk overtake this one.
async::Task<void> DelegationFrameHandlers::task_token(protocol::TaskTokenPayload chunk) {
  const auto id = chunk.delegation_id;
  auto& store = state_->delegations;
  std::string piece;
  const auto key = store.session_key(id);
  if (!chunk.encrypted) {
    // Clear text is only believable before a session key exists: once one
    // does, anything the donor streams is sealed, and a clear piece is not
    // from it. The empty end-of-stream marker carries no text to trust.
    if (key && !chunk.text.empty()) {
      ZLOG_WARN(kUserLogTarget, "failed to open streamed chunk \u2014 skipping",
                {"delegation_id", id.to_string()});
    } else {
      piece = std::move(chunk.text);
    }
  } else if (!chunk.text.empty()) {
    // A failure here leaves the piece empty and goes on: a last chunk that does not open must
    // still reach the finishing step below.
    try {
      if (!key) throw util::Error("no session key");
      piece = open_sealed_text(*key, chunk.text);
    } catch (const std::exception&) {
      ZLOG_WARN(kUserLogTarget, "failed to open streamed chunk \u2014 skipping",
                {"delegation_id", id.to_string()});
    }
  }
  store.append_output(id, piece);
  // Finishing follows the append, so text carried by the last chunk is in the output before it is
  // marked finished.
  if (chunk.is_last) store.mark_finished(id);
  co_return;
}

}  // namespace zembric::user
