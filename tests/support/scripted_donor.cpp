/*
 * Plays the donor end of a relay connection in one receive loop that reacts to each frame by its
 * kind. A delegation request yields a session key and a handshake reply, a task assignment is
 * opened with that key and answered as the test configured, and a permission grant resumes an
 * answer that was held back. What has to survive between frames sits in the struct's fields and
 * one chunk counter, so the loop handles a single delegation at a time, and the handshake must
 * precede a task that is to be opened.
 */
#include "support/scripted_donor.hpp"

#include <nlohmann/json.hpp>
#include <span>

#include "core/sealed_box.hpp"
#include "http/client.hpp"
#include "json/io.hpp"
#include "json/vocabulary.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "protocol/session_key_sealer.hpp"
#include "relay/relay_client.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::test {
namespace {

// Sealed bytes are binary, so they are encoded as base64url to fit a frame's text fields.
std::string sealed_text(const core::SessionKeyBytes& key, std::string_view text) {
  return util::encode_base64url(core::seal_envelope(key.span(), util::bytes_of(text)));
}

// Sends `call` for the delegation and waits for its result; nothing when the
// relay link ends first.
async::Task<std::optional<protocol::ToolResultEnvelope>> call_user_tool(
    relay::RelayConnection& connection, const core::SessionKeyBytes& key,
    const util::Uuid& delegation_id, const protocol::ToolCallEnvelope& call) {
  const protocol::SessionKeySealer sealer(key);
  protocol::ToolCallPayload payload;
  payload.delegation_id = delegation_id;
  payload.call_id = util::Uuid::v4();
  payload.encrypted_envelope = protocol::seal_record(call, sealer);
  payload.forwarded_at = util::now_utc();
  co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(payload));
  // This is the connection's only reader while it waits: other frames, and results carrying
  // another call_id, are discarded and run() does not see them.
  while (auto frame = co_await relay::receive_relay_frame(connection.receiver)) {
    const auto* result = std::get_if<protocol::ToolResultPayload>(&frame->payload());
    if (result == nullptr || result->call_id != payload.call_id) continue;
    co_return protocol::open_record<protocol::ToolResultEnvelope>(result->encrypted_envelope,
                                                                  sealer);
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<void> ScriptedDonor::run() {
  auto connection = co_await relay::connect_relay(relay_url, access_token);
  // Counted per task.
  std::uint64_t chunk_index = 0;
  // The counter is shared with send_answer and not reset by a grant, so one piece sent while
  // asking gets 0, a single answer piece then 1 and the end marker 2. `pieces` is held by
  // reference and must live until the task has been awaited.
  const auto send_chunks = [&](util::Uuid id,
                               const std::vector<std::string>& pieces) -> async::Task<void> {
    protocol::TaskTokenPayload chunk;
    chunk.delegation_id = id;
    chunk.encrypted = true;
    for (const auto& piece : pieces) {
      chunk.text = sealed_text(*key, piece);
      chunk.chunk_index = chunk_index++;
      co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(chunk));
    }
  };
  const auto send_answer = [&](util::Uuid id, std::string text) -> async::Task<void> {
    co_await send_chunks(id, chunks);
    protocol::TaskTokenPayload chunk;
    chunk.delegation_id = id;
    chunk.chunk_index = chunk_index++;
    // The end-of-stream marker goes in the clear: it carries no text.
    chunk.text.clear();
    chunk.encrypted = false;
    chunk.is_last = true;
    co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(chunk));
    protocol::TaskResultPayload result;
    result.delegation_id = id;
    result.task_id = id;
    result.encrypted_envelope = sealed_text(*key, text);
    result.exit_code = exit_code;
    result.prompt_tokens = prompt_tokens;
    result.completion_tokens = completion_tokens;
    co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(result));
  };
  while (auto frame = co_await relay::receive_relay_frame(connection.receiver)) {
    if (auto* request = std::get_if<protocol::DelegationRequestPayload>(&frame->payload())) {
      const auto user_pub = util::decode_base64url(request->user_eph_pub);
      const std::span<const std::uint8_t, 32> user(user_pub.data(), 32);
      const auto own = core::generate_x25519_key_pair();
      // A named copy, so that the span below views storage that lives through the call.
      const auto id = request->delegation_id.bytes();
      // The delegation id and both public keys enter the derivation, so the user's side has to use
      // the same values to reach the same key. A later request replaces the key of the one before.
      key = core::derive_session_key(own, user, std::span<const std::uint8_t, 16>(id), user,
                                     std::span<const std::uint8_t, 32>(own.public_key));
      protocol::HandshakeReplyPayload reply;
      reply.delegation_id = request->delegation_id;
      reply.task_id = request->delegation_id;
      reply.donor_eph_pub = util::encode_base64url(own.public_key);
      reply.donor_sig = util::encode_base64url(std::string(64, 's'));
      co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(reply));
    } else if (auto* task = std::get_if<protocol::TaskAssignment>(&frame->payload())) {
      // Handled before anything touches `key`, so this works even when no handshake took place;
      // `envelope` keeps what an earlier task left there.
      if (after_accept == AfterAccept::lost_key) {
        const auto id = task->task_id.to_string();
        co_await relay::send_frame_to_relay(
            connection.sender, protocol::Frame(protocol::TaskAck{task->task_id, task->agent_id}));
        const http::RestClient client(service_url);
        co_await client.send(
            http::Request{.method = http::Method::patch,
                          .path = "/tasks/" + id + "/result",
                          .json_body = nlohmann::json{{"result",
                                                       "Task execution failed: no session key for "
                                                       "delegation " +
                                                           id},
                                                      {"success", false}}
                                           .dump(),
                          .options = {.bearer_token = access_token}});
        continue;
      }
      const auto plain =
          core::open_envelope(key->span(), util::decode_base64url(task->encrypted_envelope));
      // Stored before the acknowledgement goes out, so a test that has seen the acknowledgement
      // finds the envelope set.
      envelope = json::read_text<protocol::TaskEnvelope>(
          std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      // From here on the task's id also serves as the delegation id in the frames sent.
      const auto id = task->task_id;
      chunk_index = 0;
      co_await relay::send_frame_to_relay(connection.sender,
                                          protocol::Frame(protocol::TaskAck{id, task->agent_id}));
      // Leaving ends run() for good, whereas a silent donor goes back to the loop and still
      // replies to later handshakes.
      if (after_accept == AfterAccept::leave) co_return;
      if (after_accept == AfterAccept::silent) continue;
      if (permission_request) {
        protocol::PermissionRequestPayload asked;
        asked.delegation_id = id;
        asked.call_id = util::Uuid::v4();
        asked.encrypted_envelope =
            protocol::seal_record(*permission_request, protocol::SessionKeySealer(*key));
        asked.forwarded_at = util::now_utc();
        co_await relay::send_frame_to_relay(connection.sender, protocol::Frame(asked));
        co_await send_chunks(id, chunks_while_asking);
        // The answer is left to the grant branch below, so `tool_call` and `before_answer` play no
        // part once a permission is asked for.
        continue;
      }
      if (tool_call) tool_result = co_await call_user_tool(connection, *key, id, *tool_call);
      if (before_answer) co_await before_answer();
      co_await send_answer(id, answer);
    } else if (auto* granted = std::get_if<protocol::PermissionGrantPayload>(&frame->payload())) {
      grant = protocol::open_record<protocol::PermissionGrantEnvelope>(
          granted->encrypted_envelope, protocol::SessionKeySealer(*key));
      // Cleared for each grant, so the results belong to the latest one alone.
      results_after_grant.clear();
      for (const auto& call : calls_after_grant) {
        auto result = co_await call_user_tool(connection, *key, granted->delegation_id, call);
        // With the link gone, neither the remaining calls nor the answer could be delivered.
        if (!result) co_return;
        results_after_grant.push_back(std::move(*result));
      }
      // The decision shows in the sealed result text only; the streamed chunks are the same
      // whatever was decided.
      co_await send_answer(granted->delegation_id,
                           answer + " [" + std::string(json::to_spelling(grant->decision)) + "]");
    }
  }
}

}  // namespace zembric::test
