#include "platform/profile_folder.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

fs::path account_home() {
  return ::getpwuid(::getuid())->pw_dir;
}

struct HomeCase {
  const char* name;
  std::optional<std::string> home;
  bool uses_home;  // false: the account entry's folder
};
void PrintTo(const HomeCase& c, std::ostream* os) {
  *os << c.name;
}

class ProfileFolderTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(ProfileFolderTest, TakesAbsoluteHomeElseTheAccountEntry) {
  ScopedEnv home("HOME", GetParam().home);
  EXPECT_EQ(profile_folder(), GetParam().uses_home ? fs::path(*GetParam().home) : account_home());
}

INSTANTIATE_TEST_SUITE_P(Home, ProfileFolderTest,
                         ::testing::Values(HomeCase{"Absolute", "/srv/somebody", true},
                                           HomeCase{"Unset", std::nullopt, false},
                                           HomeCase{"Empty", "", false},
                                           HomeCase{"Relative", "relative/home", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProductFolderTest, IsDotZembricInTheProfileFolderAndIsNotCreated) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(product_folder(), home.path() / ".zembric");
  EXPECT_FALSE(fs::exists(home.path() / ".zembric"));
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Restores the process umask at the end of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CreatePrivateFolderTest, CreatesEveryMissingLevelAs0700WhateverTheUmask) {
  TempDir root;
  const auto target = root.path() / "a" / "b" / "c";
  {
    // Without an explicit chmod this mask would leave the folders 0500.
    ScopedUmask mask(0277);
    create_private_folder(target);
  }
  for (const auto& level : {root.path() / "a", root.path() / "a" / "b", target}) {
    EXPECT_EQ(mode_of(level), 0700u) << level;
  }
}

TEST(CreatePrivateFolderTest, LeavesAnExistingFolderAsItIs) {
  TempDir root;
  const auto target = root.path() / "shared";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  create_private_folder(target);
  EXPECT_EQ(mode_of(target), 0755u);
}

struct BlockedCase {
  const char* name;
  fs::path file;    // created as a regular file, relative to the root
  fs::path target;  // relative to the root
  int errnum;
};
void PrintTo(const BlockedCase& c, std::ostream* os) {
  *os << c.name;
}

class CreatePrivateFolderBlockedTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(CreatePrivateFolderBlockedTest, ReportsTheOperatingSystemError) {
  TempDir root;
  test::write_file(root.path() / GetParam().file, "");
  try {
    create_private_folder(root.path() / GetParam().target);
    FAIL() << "expected an OS error";
  } catch (const util::OsError& error) {
    EXPECT_EQ(error.errnum(), GetParam().errnum);
    EXPECT_EQ(error.what(), util::os_error_message(GetParam().errnum));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, CreatePrivateFolderBlockedTest,
    ::testing::Values(BlockedCase{"FileAtTheTarget", "target", "target", EEXIST},
                      BlockedCase{"FileAsAParent", "parent", "parent/target", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::platform
