#pragma once
// The one seam between the protocol records and the session cryptography.
// Every sealed payload (task envelope, forwarded-call records, agent-mode
// secure frames) is sealed and opened through an EnvelopeSealer bound to one
// delegation's session key; the records never see the key.
//
// Envelope bytes: a 24-byte nonce, then the XSalsa20-Poly1305 secret-box
// output (16-byte tag first, then the ciphertext).

#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace zembric::protocol {

class EnvelopeSealer {
 public:
  virtual ~EnvelopeSealer() = default;

  // A fresh nonce for every call. Does not fail.
  virtual util::Bytes seal(std::span<const std::uint8_t> plaintext) const = 0;

  // Throws util::Error "ciphertext too short" (24 bytes or fewer) or
  // "decryption failed — authentication tag mismatch".
  virtual util::Bytes open(std::span<const std::uint8_t> envelope) const = 0;
};

}  // namespace zembric::protocol
