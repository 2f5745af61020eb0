/*
 * Checks where local sockets live: in a "zembric" folder below XDG_RUNTIME_DIR if that names an
 * existing folder by its absolute path, otherwise in "run" below the product folder. The same five
 * settings of the variable go through two tests, one that only names the path and one that creates
 * the folder. A last test covers a folder that belongs to someone else.
 */
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

enum class Runtime { unset, existing_folder, missing_folder, relative, file };

struct RuntimeCase {
  const char* name;
  Runtime runtime;
  bool uses_runtime;  // false: the "run" folder in the product folder
};
// GoogleTest finds this by its name and signature and uses it to print the parameter of a failed
// case.
void PrintTo(const RuntimeCase& c, std::ostream* os) {
  *os << c.name;
}

class LocalEndpointTest : public test::TempHomeTest,
                          public ::testing::WithParamInterface<RuntimeCase> {
 protected:
  // Gives the value for XDG_RUNTIME_DIR, with nullopt to unset it. The file case also creates the
  // file, so that the path exists but is no folder; "gone" is never made.
  std::optional<std::string> runtime_value() {
    switch (GetParam().runtime) {
      case Runtime::unset:
        return std::nullopt;
      case Runtime::existing_folder:
        return runtime_.path().string();
      case Runtime::missing_folder:
        return (runtime_.path() / "gone").string();
      case Runtime::relative:
        return "run/user";
      case Runtime::file:
        test::write_file(runtime_.path() / "file", "");
        return (runtime_.path() / "file").string();
    }
    return std::nullopt;
  }
  fs::path expected_folder() const {
    return GetParam().uses_runtime ? runtime_.path() / "zembric" : product_dir() / "run";
  }

  TempDir runtime_;
};

TEST_P(LocalEndpointTest, MapsThePipeNameIntoTheRuntimeFolder) {
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_value());
  EXPECT_EQ(local_endpoint_folder(), expected_folder());
  EXPECT_EQ(local_endpoint_path("zembric-helper-user"),
            (expected_folder() / "zembric-helper-user.sock").string());
  // Naming the path creates nothing.
  EXPECT_FALSE(fs::exists(expected_folder()));
  EXPECT_FALSE(fs::exists(product_dir()));
}

TEST_P(LocalEndpointTest, CreatesTheFolderPrivateWithItsParents) {
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_value());
  EXPECT_EQ(create_local_endpoint_folder(), expected_folder());
  struct stat info {};
  ASSERT_EQ(::stat(expected_folder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // In the fallback the product folder is new as well and must be just as private: 0700 exactly,
  // with no bits for group or others.
  if (!GetParam().uses_runtime) {
    ASSERT_EQ(::stat(product_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // A second server start finds it in place.
  EXPECT_EQ(create_local_endpoint_folder(), expected_folder());
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, LocalEndpointTest,
    ::testing::Values(RuntimeCase{"Unset", Runtime::unset, false},
                      RuntimeCase{"ExistingFolder", Runtime::existing_folder, true},
                      RuntimeCase{"MissingFolder", Runtime::missing_folder, false},
                      RuntimeCase{"Relative", Runtime::relative, false},
                      RuntimeCase{"File", Runtime::file, false}),
    [](const auto& info) { return std::string(info.param.name); });

class LocalEndpointOwnerTest : public test::TempHomeTest {};

TEST_F(LocalEndpointOwnerTest, RefusesAFolderOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const auto folder = runtime.path() / "zembric";
  // The mode is already the right one, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  try {
    create_local_endpoint_folder();
    FAIL() << "expected an error";
  } catch (const util::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "socket folder " + folder.string() + " belongs to another user");
  }
}

}  // namespace
}  // namespace zembric::platform
