/*
 * Recovers a donor's task from its base64url text along one of two paths, chosen by whether a
 * session sealer is given. The sealed path decrypts and tries the plaintext as a JSON envelope
 * before taking it as a bare prompt. The unsealed path takes the decoded text as the prompt
 * without trying JSON, so it yields neither a context bundle nor a turn delta.
 */
#include "protocol/task_envelope_opening.hpp"

#include "util/utf8.hpp"

namespace zembric::protocol {
namespace {

OpenedTask open_sealed(std::string_view text, const EnvelopeSealer& session) {
  const auto sealed = util::with_context("base64url decoding encrypted envelope",
                                         [&] { return util::decode_base64url(text); });
  const auto plaintext = util::with_context("opening encrypted envelope under session key",
                                            [&] { return session.open(sealed); });
  const std::string_view json_text(reinterpret_cast<const char*>(plaintext.data()),
                                   plaintext.size());
  // A ReadError selects the plain-prompt fallback instead of failing the task; errors from
  // decoding or opening lie outside this try and reach the caller.
  try {
    auto envelope = json::read_text<TaskEnvelope>(json_text);
    return {std::move(envelope.prompt), std::move(envelope.context_bundle),
            std::move(envelope.turn_delta)};
  } catch (const json::ReadError&) {
    // Not an envelope: the whole plaintext is the prompt, if it is text.
  }
  if (!util::is_valid_utf8(json_text)) {
    throw util::Error("decrypted envelope is neither valid UTF-8 nor a TaskEnvelope JSON");
  }
  // Copies the text, because json_text only views the local plaintext buffer.
  return {std::string(json_text), std::nullopt, std::nullopt};
}

OpenedTask open_unsealed(std::string_view text) {
  return util::with_context("decoding task envelope", [&] {
    const auto bytes = util::with_context("base64url decoding envelope",
                                          [&] { return util::decode_base64url(text); });
    auto prompt = util::bytes_to_string(bytes);
    if (!util::is_valid_utf8(prompt)) throw util::Error("envelope is not valid UTF-8");
    return OpenedTask{std::move(prompt), std::nullopt, std::nullopt};
  });
}

}  // namespace

OpenedTask open_task_envelope(std::string_view encrypted_envelope, const EnvelopeSealer* session) {
  if (session != nullptr) return open_sealed(encrypted_envelope, *session);
  return open_unsealed(encrypted_envelope);
}

}  // namespace zembric::protocol
