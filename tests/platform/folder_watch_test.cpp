// The folders watched are told of when an entry in them is added, removed
// or renamed, and only those; a folder watched twice stays watched until
// both let it go. Every FolderWatch of the process shares one of the
// person's few watching instances, and each is still told what it watches,
// whatever the others watch, let go of or read first.

#include "platform/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

// The caller owns the descriptor and closes it. O_DIRECTORY makes the open fail for a path that is
// not a folder.
int open_folder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Each case starts from a fresh folder holding `file` and `sub`, with a watch of its own, so no
// case sees the events of another.
TEST(FolderWatchTest, TellsWhichFoldersHadEntriesChanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& a)> change;
    bool told;
  };
  // The last two cases change something below the folder but not its list of entries: rewriting
  // `file` keeps the entry it has, and `sub/new` is an entry of `sub`. Moving the folder itself is
  // told although its entries stay as they were.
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
    // The descriptor is needed only for the adding: it is closed before the change is made, and
    // the change must still be told.
    const auto id = watch.add(fd);
    ::close(fd);
    ASSERT_NE(id, FolderWatch::kNone);
    // Nothing may be pending yet. Otherwise the read after the change could pass on an older
    // event.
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
  // Both adds give one id, so the releases below have to be counted: the first leaves one hold on
  // the folder, the second leaves none.
  ASSERT_EQ(first, second);
  watch.release(first);
  fs::create_directory(dir.path() / "one");
  EXPECT_TRUE(watch.take_changes().touches(second));
  watch.release(second);
  (void)watch.take_changes();  // that it is no longer watched
  // The read before this takes whatever the last release left behind, so a report below could come
  // only from `two`.
  fs::create_directory(dir.path() / "two");
  EXPECT_FALSE(watch.take_changes().touches(second));
}

// With a bound of 1, folder `a` takes the only place. Adding `a` again needs no new place and
// gives its id once more, while `b` is turned away with kNone rather than an exception.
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

// Two FolderWatch objects of the process (two chats, say) on one folder.
struct TwoWatching {
  fs::path folder;
  // Optional, so that a case can destroy one FolderWatch while the other goes on; `told` then
  // answers false for the destroyed one.
  std::optional<FolderWatch> a, b;
  FolderWatch::Id a_id = FolderWatch::kNone;
  FolderWatch::Id b_id = FolderWatch::kNone;

  // Opens the folder just long enough to add it. The id may be kNone, which callers check.
  static FolderWatch::Id watch(FolderWatch& watch, const fs::path& path, FolderWatch::What what) {
    const int fd = open_folder(path);
    const auto id = watch.add(fd, what);
    ::close(fd);
    return id;
  }
  // Reading takes the pending changes, so a second call tells only what came in between. The "made
  // again" case relies on this to clear the events of the removal.
  bool told(std::optional<FolderWatch>& watch, FolderWatch::Id id) {
    return watch && watch->take_changes().touches(id);
  }
};

// More events at once than the system keeps for one instance.
void flood(const fs::path& folder) {
  // Each round makes two events, one for creating and one for removing, which differ and so are
  // not merged in the queue. With a limit of 16384, `i` runs from 0 to 8192: 8193 rounds and 16386
  // events, just over the limit. If the limit cannot be read, `queued` stays 0 and a single round
  // runs.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queued = 0;
  limit >> queued;
  for (std::size_t i = 0; i <= queued / 2; ++i) {
    fs::create_directory(folder / "flood");
    fs::remove(folder / "flood");
  }
}

// Both objects watch the same folder, each for its own kind of change. The case then acts on one
// or both, and the two answers are compared separately, because an event that reaches the shared
// instance must go only to those it concerns.
TEST(FolderWatchTest, EachOfTheProcessIsToldWhatItWatchesWhateverTheOthersDo) {
  using What = FolderWatch::What;
  struct Case {
    std::string name;
    What a_what, b_what;
    std::function<void(TwoWatching&)> change;
    bool a_told, b_told;
  };
  const auto add_entry = [](TwoWatching& two) { fs::create_directory(two.folder / "new"); };
  const std::vector<Case> cases = {
      {"both watch it", What::folder, What::folder, add_entry, true, true},
      {"one lets it go", What::folder, What::folder,
       [&](TwoWatching& two) {
         // The release comes before the new entry, so `a` has no claim to that event, while the
         // hold of `b` must survive it.
         two.a->release(two.a_id);
         add_entry(two);
       },
       false, true},
      {"one is gone", What::folder, What::folder,
       [&](TwoWatching& two) {
         two.a.reset();
         add_entry(two);
       },
       false, true},
      {"its mode, to the one watching it as a file", What::folder, What::file,
       [](TwoWatching& two) { fs::permissions(two.folder, fs::perms::owner_all); }, false, true},
      {"an entry, to the one watching it as a folder", What::folder, What::file, add_entry, true,
       false},
      {"events lost, to one watching another folder too", What::folder, What::folder,
       [](TwoWatching& two) {
         // `b` moves over to a folder where nothing happens, then the queue overflows because of
         // the first folder. Once events are lost, nobody can know whose they were, so `b` must be
         // told as well.
         fs::create_directory(two.folder.parent_path() / "other");
         two.b->release(two.b_id);
         two.b_id = TwoWatching::watch(*two.b, two.folder.parent_path() / "other", What::folder);
         ASSERT_NE(two.b_id, FolderWatch::kNone);
         flood(two.folder);
       },
       true, true},
      {"made again, to the one that watches it again only", What::folder, What::folder,
       [&](TwoWatching& two) {
         // The folder is still empty here, as fs::remove needs. Both read the removal at once, so
         // that neither carries it into the final check.
         fs::remove(two.folder);
         EXPECT_TRUE(two.told(two.a, two.a_id));
         EXPECT_TRUE(two.told(two.b, two.b_id));
         fs::create_directory(two.folder);
         // Only `a` watches the new folder under the old path. `b` keeps an id from the removed
         // one, which must match nothing in the new folder.
         two.a_id = TwoWatching::watch(*two.a, two.folder, What::folder);
         ASSERT_NE(two.a_id, FolderWatch::kNone);
         // What the other held went with the folder: letting it go now
         // takes nothing from the new one.
         two.b->release(two.b_id);
         add_entry(two);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    TwoWatching two;
    two.folder = dir.path() / "watched";
    fs::create_directory(two.folder);
    two.a.emplace(100);
    two.b.emplace(100);
    two.a_id = TwoWatching::watch(*two.a, two.folder, c.a_what);
    two.b_id = TwoWatching::watch(*two.b, two.folder, c.b_what);
    ASSERT_NE(two.a_id, FolderWatch::kNone);
    ASSERT_NE(two.b_id, FolderWatch::kNone);
    c.change(two);
    // The first to read takes nothing from the other.
    EXPECT_EQ(two.told(two.a, two.a_id), c.a_told);
    EXPECT_EQ(two.told(two.b, two.b_id), c.b_told);
  }
}

// Every open descriptor shows up as a link under /proc/self/fd, and that of an inotify instance
// reads "anon_inode:inotify". A descriptor that closes during the walk gives an error code and an
// empty path, which is not counted, instead of an exception.
std::size_t inotify_instances() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == "anon_inode:inotify") ++count;
  }
  return count;
}

TEST(FolderWatchTest, ManyTakeOneOfThePersonsFewInstances) {
  const test::TempDir dir;
  // The process may already hold instances for other reasons, so the checks compare with this
  // count and not with zero.
  const auto before = inotify_instances();
  std::vector<std::unique_ptr<FolderWatch>> watches;
  std::vector<FolderWatch::Id> ids;
  for (int i = 0; i < 16; ++i) {
    const auto folder = dir.path() / std::to_string(i);
    fs::create_directory(folder);
    watches.push_back(std::make_unique<FolderWatch>(100));
    ids.push_back(TwoWatching::watch(*watches.back(), folder, FolderWatch::What::folder));
    ASSERT_NE(ids.back(), FolderWatch::kNone);
  }
  EXPECT_EQ(inotify_instances(), before + 1);
  for (int i = 0; i < 16; ++i) fs::create_directory(dir.path() / std::to_string(i) / "new");
  // All sixteen events came through one instance. The first object to read must leave the others
  // theirs.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(watches[i]->take_changes().touches(ids[i])) << i;
  // With the last FolderWatch gone the shared instance must be closed too, which brings the count
  // back to where it began.
  watches.clear();
  EXPECT_EQ(inotify_instances(), before);
}

}  // namespace
}  // namespace zembric::platform
