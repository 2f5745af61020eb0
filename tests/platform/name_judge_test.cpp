#include "platform/supervisor/name_judge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/supervisor/attribute_judge.hpp"
#include "platform/supervisor/call_table.hpp"
#include "support/temp_home.hpp"

namespace zembric::platform::supervisor {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#endif

constexpr const char* kKeptText = "kept as it was\n";
constexpr const char* kOrdinaryText = "ordinary\n";

// One argument of a call: a string of this process's (its address is
// given), the folder the test holds (`dirfd`), or a number.
struct Arg {
  const char* text = nullptr;
  bool dirfd = false;
  std::uint64_t value = 0;
};
Arg text(const char* value) {
  return Arg{.text = value};
}
Arg number(std::uint64_t value) {
  return Arg{.value = value};
}
const Arg kAtCwd = number(static_cast<std::uint64_t>(static_cast<std::uint32_t>(AT_FDCWD)));
const Arg kGitFolder = Arg{.dirfd = true};

struct Row {
  const char* what;
  int nr;
  std::vector<Arg> args;
  int error;
  // After the call, relative to the granted folder: a name there, and one
  // gone.
  const char* there = nullptr;
  const char* gone = nullptr;
};

// A granted folder holding a repository: its configuration, its hooks
// folder, a filter's script and a name not there yet are kept; the rest
// is the tree's to change. Outside it, a folder the tree may not write.
class NameJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    granted_ = temp_.path() / "granted";
    outside_ = temp_.path() / "outside";
    previous_umask_ = ::umask(022);
    previous_cwd_ = ::open(".", O_PATH | O_CLOEXEC);
  }

  void TearDown() override {
    if (previous_cwd_ >= 0) {
      EXPECT_EQ(::fchdir(previous_cwd_), 0);
      ::close(previous_cwd_);
    }
    if (git_folder_ >= 0) ::close(git_folder_);
    ::umask(previous_umask_);
  }

  static void write(const fs::path& path, const char* text) { std::ofstream(path) << text; }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void reset() {
    ::umask(022);
    fs::remove_all(granted_);
    fs::remove_all(outside_);
    fs::create_directories(granted_ / ".git/hooks");
    fs::create_directories(granted_ / "scripts");
    fs::create_directories(granted_ / "empty");
    fs::create_directories(granted_ / "planted");
    write(granted_ / "planted/mod.py", kOrdinaryText);
    fs::create_directories(outside_);
    write(granted_ / ".git/config", kKeptText);
    write(granted_ / ".git/hooks/pre-commit", kKeptText);
    write(granted_ / "scripts/filter.sh", kKeptText);
    write(granted_ / "ordinary.txt", kOrdinaryText);
    write(outside_ / "f", kOrdinaryText);
    fs::create_symlink(".git/config", granted_ / "to_config");
    fs::create_symlink(".git", granted_ / "linked_git");
    fs::create_symlink("new-kept.py", granted_ / "dangling");
    ASSERT_EQ(::chdir(granted_.c_str()), 0);
    if (git_folder_ >= 0) ::close(git_folder_);
    git_folder_ = ::open((granted_ / ".git").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(git_folder_, 0);

    folders_ = {granted_.string()};
    files_ = {"/dev/null"};
    kept_ = {(granted_ / ".git/config").string(), (granted_ / ".git/hooks").string(),
             (granted_ / "scripts/filter.sh").string(), (granted_ / "new-kept.py").string(),
             (granted_ / "empty/mod.py").string()};
    const char* folders[] = {folders_[0].c_str()};
    const char* files[] = {files_[0].c_str()};
    std::vector<const char*> kept;
    for (const auto& each : kept_) kept.push_back(each.c_str());
    ASSERT_EQ(prepare_writable_grants(folders, 1, files, 1, false, grants_), 0);
    ASSERT_EQ(prepare_kept_names(kept.data(), static_cast<int>(kept.size()), grants_), 0);
    // The supervisor starts the program after: with the umask it was given.
    EXPECT_EQ(::umask(022), static_cast<mode_t>(022));
  }

  seccomp_notif call_of(const Row& row) const {
    seccomp_notif call{};
    call.id = 1;
    call.pid = static_cast<std::uint32_t>(::gettid());
    call.data.nr = row.nr;
    call.data.arch = kNativeArch;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      call.data.args[i] = arg.text != nullptr ? reinterpret_cast<std::uint64_t>(arg.text)
                          : arg.dirfd         ? static_cast<std::uint64_t>(git_folder_)
                                              : arg.value;
    }
    return call;
  }

  static Verdict judge(const seccomp_notif& call, const WritableGrants& grants) {
    const JudgedCall* row = judged_call(static_cast<int>(call.data.nr));
    if (row == nullptr || row->name == nullptr) {
      ADD_FAILURE() << "no row by name for call " << call.data.nr;
      return Verdict{.error = ENOSYS};
    }
    return judge_name_call(-1, *row->name, call, grants);
  }

  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ASSERT_NO_FATAL_FAILURE(reset());
      const Verdict verdict = judge(call_of(row), grants_);
      if (verdict.descriptor >= 0) ::close(verdict.descriptor);
      EXPECT_FALSE(verdict.go_on);
      EXPECT_EQ(verdict.error, row.error) << std::strerror(verdict.error);
      for (const char* kept : {".git/config", ".git/hooks/pre-commit", "scripts/filter.sh"}) {
        EXPECT_EQ(read(granted_ / kept), kKeptText) << kept;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(granted_ / "new-kept.py")));
      EXPECT_EQ(std::distance(fs::directory_iterator(granted_ / ".git/hooks"), {}), 1);
      EXPECT_EQ(read(outside_ / "f"), kOrdinaryText);
      if (row.there != nullptr) EXPECT_TRUE(fs::exists(fs::symlink_status(granted_ / row.there)));
      if (row.gone != nullptr) EXPECT_FALSE(fs::exists(fs::symlink_status(granted_ / row.gone)));
    }
  }

  test::TempDir temp_;
  fs::path granted_;
  fs::path outside_;
  std::vector<std::string> folders_;
  std::vector<std::string> files_;
  std::vector<std::string> kept_;
  WritableGrants grants_;
  int git_folder_ = -1;
  int previous_cwd_ = -1;
  mode_t previous_umask_ = 0;
};

constexpr std::uint64_t kWrite = O_WRONLY;
constexpr std::uint64_t kCreate = O_WRONLY | O_CREAT;

TEST_F(NameJudge, AKeptNameIsRefusedByEveryCallAndSpelling) {
  const std::string absolute = (temp_.path() / "granted/.git/config").string();
  const std::string through_cwd = "/proc/self/cwd/.git/config";
  run({
      {"openat for writing", __NR_openat, {kAtCwd, text(".git/config"), number(kWrite)}, EROFS},
      {"openat for appending, through ./",
       __NR_openat,
       {kAtCwd, text("./.git/config"), number(O_WRONLY | O_APPEND)},
       EROFS},
      {"openat truncating, through ..",
       __NR_openat,
       {kAtCwd, text("scripts/../.git/config"), number(O_RDWR | O_TRUNC)},
       EROFS},
      {"openat from a folder descriptor",
       __NR_openat,
       {kGitFolder, text("config"), number(kWrite)},
       EROFS},
      {"openat through a link to it",
       __NR_openat,
       {kAtCwd, text("to_config"), number(kWrite)},
       EROFS},
      {"openat through a link on its path",
       __NR_openat,
       {kAtCwd, text("linked_git/config"), number(kWrite)},
       EROFS},
      {"openat through /proc/self/cwd",
       __NR_openat,
       {kAtCwd, text(through_cwd.c_str()), number(kWrite)},
       EROFS},
      {"openat by its absolute name",
       __NR_openat,
       {kAtCwd, text(absolute.c_str()), number(kWrite)},
       EROFS},
      {"openat making a new hook",
       __NR_openat,
       {kAtCwd, text(".git/hooks/pre-push"), number(kCreate), number(0755)},
       EROFS},
      {"openat making a kept name not there yet",
       __NR_openat,
       {kAtCwd, text("new-kept.py"), number(kCreate), number(0644)},
       EROFS},
      {"openat making it through a dangling link",
       __NR_openat,
       {kAtCwd, text("dangling"), number(kCreate), number(0644)},
       EROFS},
      {"truncate", __NR_truncate, {text("scripts/filter.sh"), number(0)}, EROFS},
      {"rename onto it",
       __NR_renameat,
       {kAtCwd, text("ordinary.txt"), kAtCwd, text(".git/config")},
       EBUSY},
      {"rename of it away",
       __NR_renameat2,
       {kAtCwd, text(".git/config"), kAtCwd, text("old-config"), number(0)},
       EBUSY},
      {"rename of the folder that holds it",
       __NR_renameat,
       {kAtCwd, text(".git"), kAtCwd, text("git-moved")},
       EBUSY},
      {"unlink", __NR_unlinkat, {kAtCwd, text("scripts/filter.sh"), number(0)}, EBUSY},
      {"a folder renamed over one where a kept name is not there yet",
       __NR_renameat,
       {kAtCwd, text("planted"), kAtCwd, text("empty")},
       EBUSY,
       "planted",
       "empty/mod.py"},
      {"rmdir of a kept folder",
       __NR_unlinkat,
       {kAtCwd, text(".git/hooks"), number(AT_REMOVEDIR)},
       EBUSY},
      {"mkdir at a kept name", __NR_mkdirat, {kAtCwd, text("new-kept.py"), number(0755)}, EROFS},
      {"a hard link onto a kept name",
       __NR_linkat,
       {kAtCwd, text("ordinary.txt"), kAtCwd, text(".git/hooks/pre-push"), number(0)},
       EROFS},
      {"a hard link of a kept file, to change it by",
       __NR_linkat,
       {kAtCwd, text(".git/config"), kAtCwd, text("config-link"), number(0)},
       EXDEV},
      {"a symbolic link at a kept name",
       __NR_symlinkat,
       {text("ordinary.txt"), kAtCwd, text("new-kept.py")},
       EROFS},
      {"a fifo in a kept folder",
       __NR_mknodat,
       {kAtCwd, text(".git/hooks/fifo"), number(S_IFIFO | 0644), number(0)},
       EROFS},
#ifdef __NR_open
      {"open", __NR_open, {text(".git/config"), number(O_RDWR)}, EROFS},
      {"creat", __NR_creat, {text("scripts/filter.sh"), number(0755)}, EROFS},
      {"rename", __NR_rename, {text("ordinary.txt"), text("scripts/filter.sh")}, EBUSY},
      {"unlink", __NR_unlink, {text(".git/config")}, EBUSY},
      {"mkdir in a kept folder", __NR_mkdir, {text(".git/hooks/d"), number(0755)}, EROFS},
      {"link", __NR_link, {text("ordinary.txt"), text("new-kept.py")}, EROFS},
      {"symlink", __NR_symlink, {text("ordinary.txt"), text(".git/hooks/post-checkout")}, EROFS},
#endif
  });
}

TEST_F(NameJudge, OrdinaryNamesAreChangedWhereLandlockWouldLetThem) {
  const std::string outside = (temp_.path() / "outside/f").string();
  run({
      {"a write", __NR_openat, {kAtCwd, text("ordinary.txt"), number(O_WRONLY | O_TRUNC)}, 0},
      {"a new file",
       __NR_openat,
       {kAtCwd, text("new.txt"), number(kCreate | O_EXCL), number(0666)},
       0,
       "new.txt"},
      {"git's lock beside its configuration",
       __NR_openat,
       {kGitFolder, text("config.lock"), number(kCreate | O_EXCL), number(0666)},
       0,
       ".git/config.lock"},
      {"a file with no name",
       __NR_openat,
       {kAtCwd, text("."), number(O_TMPFILE | O_WRONLY), number(0600)},
       0},
      {"the null device", __NR_openat, {kAtCwd, text("/dev/null"), number(kWrite)}, 0},
      {"truncate", __NR_truncate, {text("ordinary.txt"), number(0)}, 0},
      {"rename",
       __NR_renameat2,
       {kAtCwd, text("ordinary.txt"), kAtCwd, text("renamed.txt"), number(0)},
       0,
       "renamed.txt",
       "ordinary.txt"},
      {"unlink",
       __NR_unlinkat,
       {kAtCwd, text("ordinary.txt"), number(0)},
       0,
       nullptr,
       "ordinary.txt"},
      {"mkdir", __NR_mkdirat, {kAtCwd, text("made"), number(0755)}, 0, "made"},
      {"rmdir of an empty folder where a kept name is not there yet",
       __NR_unlinkat,
       {kAtCwd, text("empty"), number(AT_REMOVEDIR)},
       0,
       nullptr,
       "empty"},
      {"a hard link",
       __NR_linkat,
       {kAtCwd, text("ordinary.txt"), kAtCwd, text("hard.txt"), number(0)},
       0,
       "hard.txt"},
      {"a symbolic link", __NR_symlinkat, {text(".git/config"), kAtCwd, text("sym")}, 0, "sym"},
      {"a write outside the grants",
       __NR_openat,
       {kAtCwd, text(outside.c_str()), number(kWrite)},
       EACCES},
      {"a folder made outside the grants",
       __NR_mkdirat,
       {kAtCwd, text("../outside/d"), number(0755)},
       EACCES},
  });
}

TEST_F(NameJudge, AFileMadeForTheCallerTakesItsUmaskAndIsItsToWrite) {
  ASSERT_NO_FATAL_FAILURE(reset());
  ::umask(027);
  const Row row{"", __NR_openat, {kAtCwd, text("new.txt"), number(kCreate), number(0666)}, 0};
  const Verdict verdict = judge(call_of(row), grants_);
  ::umask(022);
  ASSERT_EQ(verdict.error, 0) << std::strerror(verdict.error);
  ASSERT_GE(verdict.descriptor, 0);
  EXPECT_EQ(::write(verdict.descriptor, "x", 1), 1);
  ::close(verdict.descriptor);
  struct stat made {};
  ASSERT_EQ(::stat((granted_ / "new.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0640u);
  EXPECT_EQ(read(granted_ / "new.txt"), "x");
}

TEST_F(NameJudge, AFileMadeWithNoNameIsLinkedIn) {
  ASSERT_NO_FATAL_FAILURE(reset());
  const int unnamed = ::open(granted_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed < 0) GTEST_SKIP() << "the test's folder takes no O_TMPFILE";
  const std::string held = "/proc/self/fd/" + std::to_string(unnamed);
  const Row row{"",
                __NR_linkat,
                {kAtCwd, text(held.c_str()), kAtCwd, text("linked.txt"), number(AT_SYMLINK_FOLLOW)},
                0};
  const Verdict verdict = judge(call_of(row), grants_);
  ::close(unnamed);
  EXPECT_EQ(verdict.error, 0) << std::strerror(verdict.error);
  EXPECT_TRUE(fs::exists(granted_ / "linked.txt"));
}

}  // namespace
}  // namespace zembric::platform::supervisor
