#include "util/secure_bytes.hpp"

#include <gtest/gtest.h>

namespace zembric::util {
namespace {

TEST(SecureBytesTest, TakesOverAVectorAndWipesIt) {
  Bytes key{1, 2, 3, 4};
  SecureBytes secure(std::move(key));
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): wiped on purpose
  ASSERT_EQ(secure.size(), 4u);
  EXPECT_EQ(secure.data()[3], 4);
}

TEST(SecureBytesTest, MovesOwnershipWithoutCopies) {
  const Bytes value{9, 8, 7};
  SecureBytes a{std::span<const std::uint8_t>(value)};
  SecureBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(Bytes(b.span().begin(), b.span().end()), value);

  SecureBytes c(2);
  EXPECT_EQ(c.data()[0], 0);
  c = std::move(b);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.data()[0], 9);
}

TEST(WipeTest, ZeroesTheWholeBufferAndEmpties) {
  std::string secret = "correct horse battery staple";
  secret.resize(3);  // the rest of the secret still sits past the new end
  const char* buffer = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  // The string keeps its buffer, so its bytes can still be looked at.
  ASSERT_EQ(secret.data(), buffer);
  EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0'));

  Bytes bytes(40, 0xaa);
  bytes.resize(3);
  const std::uint8_t* data = bytes.data();
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(bytes.data(), data);
  EXPECT_EQ(Bytes(data, data + 40), Bytes(40, 0));
}

}  // namespace
}  // namespace zembric::util
