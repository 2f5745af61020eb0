#pragma once
// Opening the task that a donor is assigned. With a session key the text is a
// sealed TaskEnvelope, or, from older senders, sealed plain prompt text; a
// task that came without a handshake carries its prompt as base64url of plain
// UTF-8 text, neither sealed nor JSON.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope_sealer.hpp"
#include "protocol/sealed_contents.hpp"

namespace zembric::protocol {

// What the task runner takes from an opened envelope.
struct OpenedTask {
  std::string prompt;
  std::optional<ContextBundle> context_bundle;
  std::optional<TurnDelta> turn_delta;
};

// `session` is the delegation's sealer, or null when the task came without a
// handshake. Errors name the failing step:
//   sealed:   "base64url decoding encrypted envelope", "opening encrypted
//             envelope under session key" (over the opener's error), "decrypted
//             envelope is neither valid UTF-8 nor a TaskEnvelope JSON";
//   unsealed: "decoding task envelope" over "base64url decoding envelope" or
//             "envelope is not valid UTF-8".
OpenedTask open_task_envelope(std::string_view encrypted_envelope, const EnvelopeSealer* session);

}  // namespace zembric::protocol
