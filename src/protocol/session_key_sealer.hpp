#pragma once
// The envelope sealer of a live delegation: its 32-byte session key and the
// session cryptography's secret-box envelopes.

#include "core/session_crypto.hpp"
#include "protocol/envelope_sealer.hpp"

namespace zembric::protocol {

class SessionKeySealer final : public EnvelopeSealer {
 public:
  explicit SessionKeySealer(core::SessionKeyBytes key) : key_(std::move(key)) {}

  util::Bytes seal(std::span<const std::uint8_t> plaintext) const override {
    return core::seal_envelope(key_.span(), plaintext);
  }

  util::Bytes open(std::span<const std::uint8_t> envelope) const override {
    return core::open_envelope(key_.span(), envelope);
  }

 private:
  core::SessionKeyBytes key_;
};

}  // namespace zembric::protocol
