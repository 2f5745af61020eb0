/*
 * Seals bytes with libsodium's secret box under one fixed key and opens them again, using the same
 * layout both ways: nonce, tag, ciphertext. `seal` draws a fresh nonce for each call and puts it
 * in front, where `open` finds it, so an envelope needs nothing but the key. Failures to open are
 * thrown as `util::Error`, with one message for envelopes too short to hold a ciphertext and
 * another for those that don't authenticate.
 */
#pragma once
// A sealer straight on libsodium's secret box, standing in for the session
// crypto: a 24-byte random nonce followed by crypto_secretbox_easy output.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

#include "protocol/envelope_sealer.hpp"
#include "util/error.hpp"

namespace zembric::protocol::test {

class SecretboxSealer final : public EnvelopeSealer {
 public:
  using Key = std::array<std::uint8_t, crypto_secretbox_KEYBYTES>;

  // `sodium_init` may be called repeatedly, so every sealer can do it without coordinating with
  // others.
  explicit SecretboxSealer(const Key& key) : key_(key) { (void)sodium_init(); }

  static Key key_of(std::uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
  }

  util::Bytes seal(std::span<const std::uint8_t> plaintext) const override {
    util::Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
    // The nonce must be in place before the next call, which reads it from the front of the same
    // buffer while writing the box behind it.
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plaintext.data(),
                          plaintext.size(), out.data(), key_.data());
    return out;
  }

  util::Bytes open(std::span<const std::uint8_t> envelope) const override {
    // A bare nonce of exactly 24 bytes is refused here too; 25 to 39 bytes go on to the tag length
    // check.
    if (envelope.size() <= crypto_secretbox_NONCEBYTES) throw util::Error("ciphertext too short");
    const auto boxed = envelope.subspan(crypto_secretbox_NONCEBYTES);
    // Without this check the unsigned subtraction below would wrap around to a huge size.
    if (boxed.size() < crypto_secretbox_MACBYTES) {
      throw util::Error("decryption failed — authentication tag mismatch");
    }
    util::Bytes out(boxed.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(out.data(), boxed.data(), boxed.size(), envelope.data(),
                                   key_.data()) != 0) {
      throw util::Error("decryption failed — authentication tag mismatch");
    }
    return out;
  }

 private:
  Key key_;
};

}  // namespace zembric::protocol::test
