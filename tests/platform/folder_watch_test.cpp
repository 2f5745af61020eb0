// The folders watched are told of when an entry in them is added, removed
// or renamed, and only those; a folder watched twice stays watched until
// both let it go.

#include "platform/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

int open_folder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(FolderWatchTest, TellsWhichFoldersHadEntriesChanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& a)> change;
    bool told;
  };
  const std::vector<Case> cases = {
      {"an entry added", [](const fs::path& a) { fs::create_directory(a / "new"); }, true},
      {"an entry removed", [](const fs::path& a) { fs::remove(a / "file"); }, true},
      {"an entry renamed", [](const fs::path& a) { fs::rename(a / "file", a / "other"); }, true},
      {"the folder itself moved",
       [](const fs::path& a) { fs::rename(a, a.parent_path() / "moved"); }, true},
      {"a file's contents", [](const fs::path& a) { test::write_file(a / "file", "more"); }, false},
      {"a folder below it", [](const fs::path& a) { fs::create_directory(a / "sub/new"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto a = dir.path() / "a";
    fs::create_directories(a / "sub");
    test::write_file(a / "file", "x");
    FolderWatch watch(100);
    const int fd = open_folder(a);
    const auto id = watch.add(fd);
    ::close(fd);
    ASSERT_NE(id, FolderWatch::kNone);
    EXPECT_FALSE(watch.take_changes().touches(id));
    c.change(a);
    EXPECT_EQ(watch.take_changes().touches(id), c.told);
  }
}

TEST(FolderWatchTest, AFolderAddedTwiceIsWatchedUntilBothReleaseIt) {
  const test::TempDir dir;
  const int fd = open_folder(dir.path());
  FolderWatch watch(100);
  const auto first = watch.add(fd);
  const auto second = watch.add(fd);
  ::close(fd);
  ASSERT_EQ(first, second);
  watch.release(first);
  fs::create_directory(dir.path() / "one");
  EXPECT_TRUE(watch.take_changes().touches(second));
  watch.release(second);
  (void)watch.take_changes();  // that it is no longer watched
  fs::create_directory(dir.path() / "two");
  EXPECT_FALSE(watch.take_changes().touches(second));
}

TEST(FolderWatchTest, PastItsBoundItWatchesNoNewFolder) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  FolderWatch watch(1);
  const int a = open_folder(dir.path() / "a");
  const int b = open_folder(dir.path() / "b");
  const auto id = watch.add(a);
  EXPECT_NE(id, FolderWatch::kNone);
  EXPECT_EQ(watch.add(a), id);
  EXPECT_EQ(watch.add(b), FolderWatch::kNone);
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace zembric::platform
