/*
 * Checks where the product keeps its files: a private folder under HOME that is created on first
 * use, and the paths handed out inside it. The tests run in a temporary home and look at the real
 * file system afterwards, including permission bits and the error raised when a plain file
 * occupies the folder's place.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

class ProductFolderTest : public test::TempHomeTest {
 protected:
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return info.st_mode & 07777;
  }
};

TEST_F(ProductFolderTest, CreatesThePrivateFolderOnFirstUse) {
  EXPECT_EQ(resolve_config_dir(), product_dir());
  EXPECT_TRUE(fs::is_directory(product_dir()));
  EXPECT_EQ(mode_of(product_dir()), 0700u);
}

TEST_F(ProductFolderTest, AnExistingFolderIsKeptWithItsContentAndMode) {
  ASSERT_EQ(::mkdir(product_dir().c_str(), 0750), 0);
  // The umask can remove bits from the mode given to mkdir, so chmod sets 0750 exactly.
  ASSERT_EQ(::chmod(product_dir().c_str(), 0750), 0);
  test::write_file(product_dir() / "config.toml", "mode = \"donor\"\n");
  EXPECT_EQ(resolve_config_dir(), product_dir());
  EXPECT_EQ(mode_of(product_dir()), 0750u);
  EXPECT_EQ(test::read_file(product_dir() / "config.toml"), "mode = \"donor\"\n");
}

TEST_F(ProductFolderTest, CreatesAMissingProfileFolderToo) {
  // Two levels are missing above the product folder, so creating just the last one would fail.
  const auto profile = home() / "removed" / "profile";
  test::ScopedEnv env("HOME", profile.string());
  EXPECT_EQ(resolve_config_dir(), profile / ".zembric");
  EXPECT_TRUE(fs::is_directory(profile / ".zembric"));
}

TEST_F(ProductFolderTest, AFileInTheWayGivesTheOperatingSystemErrorUnchanged) {
  test::write_file(product_dir(), "not a folder");
  // The unary plus turns both lambdas into plain function pointers, giving the list one element
  // type.
  for (const auto& call : {+[] { resolve_config_dir(); }, +[] { config_file_path(); }}) {
    try {
      call();
      FAIL() << "expected an OS error";
    } catch (const util::OsError& error) {
      EXPECT_EQ(error.errnum(), EEXIST);
      EXPECT_STREQ(error.what(), "File exists (os error 17)");
      EXPECT_EQ(error.cause(), nullptr);
    }
  }
}

TEST_F(ProductFolderTest, ConfigFilePathCreatesTheFolderButNotTheFile) {
  EXPECT_EQ(config_file_path(), product_dir() / "config.toml");
  EXPECT_TRUE(fs::is_directory(product_dir()));
  EXPECT_FALSE(fs::exists(product_dir() / "config.toml"));
}

TEST_F(ProductFolderTest, ProductFilesStayDirectlyInTheFolder) {
  EXPECT_EQ(product_file_path("device.key"), product_dir() / "device.key");
  // Joining an absolute path such as "/etc/passwd" to the folder would replace the folder
  // entirely.
  for (const char* name : {"", ".", "..", "../escape", "sub/file", "/etc/passwd"}) {
    try {
      product_file_path(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const util::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                "invalid file name in the product folder: \"" + std::string(name) + "\"");
    }
  }
}

}  // namespace
}  // namespace zembric::core
