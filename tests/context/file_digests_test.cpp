#include "context/file_digests.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "protocol/context_bundle.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

timespec change_time(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_ctim;
}

// Until the file system's clock has moved past `path`'s change time, so a
// write now gives another one.
void wait_for_the_next_tick(const fs::path& path) {
  const auto before = change_time(path);
  const auto scratch = path.parent_path() / "tick";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    test::write_file(scratch, "tick");
    const auto now = change_time(scratch);
    if (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file system's clock stood still";
  }
  fs::remove(scratch);
}

// Writes `content` in place and puts the modification time back, as a
// rewrite that means to pass unseen would.
void rewrite_keeping_times(const fs::path& path, std::string_view content) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  test::write_file(path, content);
  const timespec times[2] = {status.st_atim, status.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A cache whose clock is far ahead, so every status has settled; it counts
// the files it reads.
struct CountingDigests {
  int reads = 0;
  FileDigests digests{[this](int descriptor) {
                        ++reads;
                        return FileDigests::read_descriptor(descriptor);
                      },
                      [] { return std::chrono::system_clock::now() + 1h; }};
};

TEST(FileDigests, AFileIsReadAgainOnlyWhenItsStatusChanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> content_after;  // nothing: no file there
    int reads;
  };
  const Case cases[] = {
      {"left as it was", [](const fs::path&) {}, "echo trusted", 1},
      {"rewritten with as many bytes, its modification time put back",
       [](const fs::path& path) {
         wait_for_the_next_tick(path);
         rewrite_keeping_times(path, "echo planted");
       },
       "echo planted", 2},
      {"replaced by another file of as many bytes and the same times",
       [](const fs::path& path) {
         const auto other = path.parent_path() / "other";
         test::write_file(other, "echo planted");
         struct stat status {};
         ASSERT_EQ(::stat(path.c_str(), &status), 0);
         const timespec times[2] = {status.st_atim, status.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, path);
       },
       "echo planted", 2},
      {"removed", [](const fs::path& path) { fs::remove(path); }, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const auto script = dir.path() / "guard.sh";
    test::write_file(script, "echo trusted");
    CountingDigests counting;
    EXPECT_EQ(counting.digests.sha256(script), protocol::sha256_hex("echo trusted"));
    c.change(script);
    const auto expected =
        c.content_after ? std::optional(protocol::sha256_hex(*c.content_after)) : std::nullopt;
    EXPECT_EQ(counting.digests.sha256(script), expected);
    EXPECT_EQ(counting.reads, c.reads);
  }
}

// A file stamped within the last moments could change again within the same
// tick of the file system's clock: it is read each time until it settles.
TEST(FileDigests, AFileJustWrittenIsReadEachTime) {
  const test::TempDir dir;
  const auto script = dir.path() / "guard.sh";
  test::write_file(script, "echo trusted");
  int reads = 0;
  FileDigests digests([&](int descriptor) {
    ++reads;
    return FileDigests::read_descriptor(descriptor);
  });
  EXPECT_EQ(digests.sha256(script), protocol::sha256_hex("echo trusted"));
  EXPECT_EQ(digests.sha256(script), protocol::sha256_hex("echo trusted"));
  EXPECT_EQ(reads, 2);
  // Neither a folder nor a FIFO is read (nor waited on).
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(digests.sha256(dir.path() / "fifo"), std::nullopt);
  EXPECT_EQ(digests.sha256(dir.path()), std::nullopt);
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zembric::context
