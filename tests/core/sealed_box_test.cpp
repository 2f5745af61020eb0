/*
 * Exercises sealing results to X25519 public keys as base64url text and opening them again with
 * the matching key pair. The first tests use fresh key pairs, check sizes and round trips, then
 * damage a box or swap keys and compare the chain of error messages. The parameterised tests seal
 * empty data with a bad public key, so the failure can come from nothing but the key checks. No
 * state is shared between tests apart from two constants.
 */
#include "core/sealed_box.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error_chain.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

const std::string kOpenFailed =
    "key vault: sealed-box open failed (corrupt ciphertext or wrong key)";

TEST(SealedBoxes, AreFortyEightBytesLongerAndFreshEveryTime) {
  const X25519KeyPair escrow = generate_x25519_key_pair();
  const std::string escrow_b64 = util::encode_base64url(escrow.public_key);

  // An empty plaintext still costs the 48 bytes of overhead, and 48 bytes encode to 64 characters
  // without padding.
  const std::string empty = seal_to_escrow_b64({}, escrow_b64);
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_TRUE(open_sealed_result_b64(escrow, empty).empty());

  const std::string data = "0123456789";
  const std::string first = seal_to_escrow_b64(util::bytes_of(data), escrow_b64);
  const std::string second = seal_to_escrow_b64(util::bytes_of(data), escrow_b64);
  // 10 bytes of data plus 48 make 58, or 464 bits, which take 78 characters at six bits each.
  EXPECT_EQ(first.size(), 78u);
  EXPECT_NE(first, second);
  EXPECT_EQ(util::bytes_to_string(open_sealed_result_b64(escrow, first)), data);
  EXPECT_EQ(util::bytes_to_string(open_sealed_result_b64(escrow, second)), data);
}

TEST(SealedBoxes, UserAndEscrowCopiesAreIndependentBoxesForEachKey) {
  const X25519KeyPair user = generate_x25519_key_pair();
  const X25519KeyPair escrow = generate_x25519_key_pair();
  const std::string result = "durable result";
  const auto sealed =
      seal_to_user_and_escrow_b64(util::bytes_of(result), util::encode_base64url(user.public_key),
                                  util::encode_base64url(escrow.public_key));
  EXPECT_EQ(util::bytes_to_string(open_sealed_result_b64(user, sealed.user)), result);
  EXPECT_EQ(util::bytes_to_string(open_sealed_result_b64(escrow, sealed.escrow)), result);
  // Each box opens for one recipient. The wrong key gives the same single message as damaged data,
  // so a caller cannot tell the two apart from the text.
  EXPECT_EQ(test::failure_chain([&] { open_sealed_result_b64(escrow, sealed.user); }),
            std::vector<std::string>{kOpenFailed});
  EXPECT_EQ(test::failure_chain([&] { open_sealed_result_b64(user, sealed.escrow); }),
            std::vector<std::string>{kOpenFailed});
}

TEST(SealedBoxes, ShortChangedOrUnreadableTextsAreRefused) {
  const X25519KeyPair user = generate_x25519_key_pair();
  // 47 bytes is one short of the overhead, so no box can fit. It is refused with the general
  // message, not one about length.
  EXPECT_EQ(test::failure_chain(
                [&] { open_sealed_result_b64(user, util::encode_base64url(util::Bytes(47, 1))); }),
            std::vector<std::string>{kOpenFailed});
  util::Bytes sealed = seal_box(util::bytes_of(std::string("abc")), user.public_key);
  // The box is 51 bytes, which encode to 68 characters with no spare bits. The flipped bit
  // therefore passes the base64 layer and is caught when the box is opened.
  sealed.back() ^= 0x80;
  EXPECT_EQ(
      test::failure_chain([&] { open_sealed_result_b64(user, util::encode_base64url(sealed)); }),
      std::vector<std::string>{kOpenFailed});
  const auto chain = test::failure_chain([&] { open_sealed_result_b64(user, "abc="); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "user vault: invalid sealed result base64");
}

struct BadKeyCase {
  std::string name;
  std::string user;    // empty: a good key
  std::string escrow;  // empty: a good key
  // The outermost messages, in order; deeper causes may follow and are not compared.
  std::vector<std::string> chain;
};

class UnusableKeys : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(UnusableKeys, AreNamedBeforeAnythingIsSealed) {
  const auto& c = GetParam();
  const std::string good = util::encode_base64url(generate_x25519_key_pair().public_key);
  const std::string user = c.user.empty() ? good : c.user;
  const std::string escrow = c.escrow.empty() ? good : c.escrow;
  const auto chain = test::failure_chain([&] { seal_to_user_and_escrow_b64({}, user, escrow); });
  // Guards the iterator arithmetic below, which would run past the end of a shorter chain.
  ASSERT_GE(chain.size(), c.chain.size());
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()), c.chain);
  // With a good user key the fault lies in the escrow key, so sealing to escrow alone must report
  // the same cause under its own outer message.
  if (c.user.empty()) {
    const auto escrow_chain = test::failure_chain([&] { seal_to_escrow_b64({}, escrow); });
    ASSERT_GE(escrow_chain.size(), 2u);
    EXPECT_EQ(escrow_chain[0], "escrow seal: invalid escrow public key");
    EXPECT_EQ(escrow_chain[1], c.chain[1]);
  }
}

// One byte too long but valid base64url, so the length check is what refuses it.
const std::string k33Bytes = util::encode_base64url(util::Bytes(33, 9));

// The padded and standard-alphabet texts have the 43 characters that 32 bytes need, so the extra
// "=" or the "/" is the sole reason for refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableKeys,
    ::testing::Values(
        BadKeyCase{"User33Bytes",
                   k33Bytes,
                   "",
                   {"user vault: invalid user public key", "not a 32-byte X25519 public key"}},
        BadKeyCase{"UserPadded",
                   std::string(43, 'A') + "=",
                   "",
                   {"user vault: invalid user public key", "base64 decode"}},
        BadKeyCase{"Escrow33Bytes",
                   "",
                   k33Bytes,
                   {"user vault: invalid escrow public key", "not a 32-byte X25519 public key"}},
        BadKeyCase{"EscrowStandardAlphabet",
                   "",
                   std::string(42, 'A') + "/",
                   {"user vault: invalid escrow public key", "base64 decode"}},
        // The user key is examined first.
        BadKeyCase{"Both",
                   k33Bytes,
                   k33Bytes,
                   {"user vault: invalid user public key", "not a 32-byte X25519 public key"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::core
