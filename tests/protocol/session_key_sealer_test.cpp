#include "protocol/session_key_sealer.hpp"

#include <gtest/gtest.h>

#include "protocol/sealed_contents.hpp"
#include "secretbox_sealer.hpp"

namespace zembric::protocol {
namespace {

// The sealer the daemon uses and the plain secret box the protocol tests use
// must agree byte for byte, or those tests prove nothing about the wire.
TEST(SessionKeySealerTest, InteroperatesWithAPlainSecretBox) {
  const auto key = test::SecretboxSealer::key_of(7);
  const test::SecretboxSealer plain(key);
  const SessionKeySealer session{core::SessionKeyBytes(std::span<const std::uint8_t, 32>(key))};
  const util::Bytes message{'h', 'e', 'l', 'l', 'o'};

  EXPECT_EQ(plain.open(session.seal(message)), message);
  EXPECT_EQ(session.open(plain.seal(message)), message);

  auto tampered = session.seal(message);
  tampered.back() ^= 1;
  try {
    session.open(tampered);
    FAIL() << "opened a tampered envelope";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "decryption failed — authentication tag mismatch");
  }
}

}  // namespace
}  // namespace zembric::protocol
