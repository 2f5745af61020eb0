#include "runner/session_caches.hpp"

#include <gtest/gtest.h>

namespace zembric::runner {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SteadyClock clock() {
    return [this] { return now; };
  }
};

util::Uuid id(int n) {
  util::Uuid::ByteArray bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return util::Uuid(bytes);
}

TEST(CliSessionCacheTest, IdleEntriesGoStaleAndTheOldestMakesRoom) {
  FakeClock time;
  CliSessionCache cache(time.clock());
  cache.remember(id(0), "first");
  time.now += 1799s;
  EXPECT_EQ(cache.lookup(id(0)), "first");  // and counts as a use
  time.now += 1800s;
  EXPECT_FALSE(cache.lookup(id(0)));
  EXPECT_EQ(cache.size(), 0u);

  for (int n = 0; n < 256; ++n) {
    cache.remember(id(n), "s");
    time.now += 1s;
  }
  cache.remember(id(5), "again");  // already there: nothing evicted
  EXPECT_EQ(cache.size(), 256u);
  cache.remember(id(1000), "new");
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.lookup(id(0)));
  EXPECT_EQ(cache.lookup(id(5)), "again");
}

TEST(BaseBundleCacheTest, BoundedAndExpiring) {
  FakeClock time;
  BaseBundleCache cache(time.clock());
  const auto insert = [&](int n) {
    protocol::ContextBundle bundle;
    bundle.bundle_version = std::to_string(n);
    cache.insert(id(n), bundle);
    time.now += 1s;
  };
  for (int n = 0; n < static_cast<int>(kMaxBaseBundles); ++n) insert(n);
  cache.find(id(0));  // used: no longer the least recent
  insert(static_cast<int>(kMaxBaseBundles));
  EXPECT_EQ(cache.size(), kMaxBaseBundles);
  EXPECT_FALSE(cache.find(id(1)));
  EXPECT_EQ(cache.find(id(0))->bundle_version, "0");
  time.now += kBaseBundleExpiry;
  EXPECT_FALSE(cache.find(id(0)));
}

}  // namespace
}  // namespace zembric::runner
