// What a peer seals for us, as the reader sees it after opening: the task
// envelope (sealed, or plain for a task without a handshake), the six
// forwarded-call records and the agent-mode secure frames. The target seals
// the input under a fixed session key, so the fuzzer works on the plaintext;
// kind "8" hands raw bytes to the secure-frame decoder instead. Every input
// gives a value or an error; what is read writes out and reads back the
// same, and what the donor does next with an opened task (hash its bundle,
// apply its turn delta) holds as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/crypto_init.hpp"
#include "fuzz_support.hpp"
#include "json/io.hpp"
#include "protocol/chunk_aggregator.hpp"
#include "protocol/secure_frame.hpp"
#include "protocol/session_key_sealer.hpp"
#include "protocol/task_envelope_opening.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::fuzz {
namespace {

using protocol::SessionKeySealer;

const SessionKeySealer& sealer() {
  static const SessionKeySealer session = [] {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5a);
    return SessionKeySealer(core::SessionKeyBytes(key));
  }();
  return session;
}

std::string sealed_text(std::string_view plaintext) {
  return util::encode_base64url(sealer().seal(bytes_of(plaintext)));
}

template <class T>
void read_back(const T& value, const char* what) {
  require(json::read_text<T>(json::write_text(value)) == value, what);
}

void after_opening(const protocol::OpenedTask& task) {
  protocol::ContextBundle base;
  if (task.context_bundle) {
    base = *task.context_bundle;
    require(protocol::read_context_bundle(protocol::write_context_bundle(base)) == base,
            "an opened bundle reads back from its canonical text unchanged");
  }
  if (task.turn_delta) {
    auto delta = *task.turn_delta;
    delta.base_bundle_sha256 = protocol::context_bundle_sha256(base);
    const auto merged = protocol::apply_turn_delta(base, std::move(delta), util::Timestamp{});
    (void)protocol::context_bundle_sha256(merged);
  }
}

void open_task(std::string_view text, const protocol::EnvelopeSealer* session) {
  try {
    after_opening(protocol::open_task_envelope(text, session));
  } catch (const util::Error&) {
  }
}

template <class T>
void open_sealed_record(std::string_view plaintext) {
  try {
    const auto record = protocol::open_record<T>(sealed_text(plaintext), sealer());
    require(protocol::open_record<T>(protocol::seal_record(record, sealer()), sealer()) == record,
            "a sealed record opens back unchanged");
  } catch (const util::Error&) {
  }
}

void read_plugin_frame(std::string_view input) {
  if (input.empty()) return;
  const protocol::DecodedFrame frame{static_cast<std::uint8_t>(input[0]),
                                     util::Bytes(input.begin() + 1, input.end())};
  try {
    const auto payload = protocol::read_plugin_payload(frame);
    if (const auto* chunk = std::get_if<protocol::RunCommandStreamChunk>(&payload)) {
      protocol::check_payload_session(chunk->session_id, chunk->session_id);
      protocol::ChunkAggregator aggregator(chunk->session_id, chunk->tool_call_id, 1 << 16);
      for (std::uint32_t seq = 0; seq < chunk->streaming_seq && seq < 4; ++seq) {
        auto earlier = *chunk;
        earlier.streaming_seq = seq;
        earlier.final = false;
        aggregator.push(earlier);
      }
      aggregator.push(*chunk);
    }
  } catch (const util::Error&) {
  }
}

void decode_secure_frame(std::string_view input) {
  try {
    const auto frame = protocol::decode_frame(bytes_of(input), sealer());
    read_plugin_frame(std::string(1, static_cast<char>(frame.type)) +
                      std::string(frame.plaintext.begin(), frame.plaintext.end()));
  } catch (const util::Error&) {
  }
}

}  // namespace
}  // namespace zembric::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembric::core::init_crypto_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric;
  using namespace zembric::fuzz;
  const auto input = select(data, size, 10);
  switch (input.kind) {
    case 0:
      try {
        read_back(json::read_text<protocol::TaskEnvelope>(input.bytes),
                  "a task envelope reads back from its own text unchanged");
      } catch (const util::Error&) {
      }
      open_task(sealed_text(input.bytes), &sealer());
      break;
    case 1:
      open_task(input.bytes, nullptr);
      break;
    case 2:
      open_sealed_record<protocol::ToolCallEnvelope>(input.bytes);
      break;
    case 3:
      open_sealed_record<protocol::ToolResultEnvelope>(input.bytes);
      break;
    case 4:
      open_sealed_record<protocol::HookRunEnvelope>(input.bytes);
      break;
    case 5:
      open_sealed_record<protocol::HookResultEnvelope>(input.bytes);
      break;
    case 6:
      open_sealed_record<protocol::PermissionRequestEnvelope>(input.bytes);
      break;
    case 7:
      open_sealed_record<protocol::PermissionGrantEnvelope>(input.bytes);
      break;
    case 8:
      decode_secure_frame(input.bytes);
      break;
    default:
      read_plugin_frame(input.bytes);
      break;
  }
  return 0;
}
