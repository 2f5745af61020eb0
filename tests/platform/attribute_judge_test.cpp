/*
 * Checks the answers given to system calls that change a file's mode, owner, times or extended
 * attributes when the caller may write only to a set of granted folders and files. A fixture
 * builds a small tree, and tables describe one call per row: the call is packed as a seccomp
 * notification, judged, and the watched files are read again to see what really changed. There the
 * calling thread plays the caller, with -1 for a listener. Other tests fork a child whose call the
 * kernel hands over through a real listener, or a process in a mount namespace of its own. Cases
 * that change the shared tree must start with reset(), as earlier ones leave their marks on it.
 */
#include "platform/supervisor/attribute_judge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/confinement_steps.hpp"
#include "platform/supervisor/call_table.hpp"
#include "support/temp_home.hpp"

namespace zembric::platform::supervisor {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// The native value goes with calls numbered for this build. The foreign one belongs to the 32-bit
// sibling, where the same number may mean another call, so one row uses it to expect ENOSYS with
// nothing changed.
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kForeignArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kForeignArch = AUDIT_ARCH_ARM;
#endif

// Written out so that the tests build with kernel headers too old to name these calls. Calls this
// recent have the same number on both architectures handled above.
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;

// The times the calls set, and those every file starts from.
constexpr time_t kStartTime = 1'000'000'000;
// The two times differ from each other and from the starting time, so a swapped pair or a time
// left alone shows in the comparison. Both lie below kRecent, or time_text() would hide them.
constexpr time_t kAccessTime = 1'400'000'000;
constexpr time_t kModificationTime = 1'500'000'000;
// Held in microseconds as the coarser of the two fractional units: a timeval takes 5 as it is, a
// timespec takes 5 * 1000 = 5000 nanoseconds.
constexpr long kAccessMicroseconds = 5;
constexpr long kModificationMicroseconds = 7;
// Any time past this one is the clock's, "now".
constexpr time_t kRecent = 1'700'000'000;

// Differs from both modes reset() gives, 0755 for folders and 0644 for files, so a performed
// change can be seen on either.
constexpr mode_t kChangedMode = 0700;
// Names in the user.* space need no privilege, but the kernel takes them on regular files and
// folders only, not on links.
constexpr const char* kMark = "user.zembric.mark";
constexpr const char* kKeptMark = "kept";
constexpr const char* kChangedMark = "granted";

// What a call changes, by its number.
enum class Family { mode, owner, times, set_attribute, remove_attribute, none };

// Tells expected_after() which attributes a row should alter. The older calls by path alone are
// missing on aarch64, hence the guards, where one macro stands for its whole group. setxattrat and
// removexattrat fall to `none`, as their rows expect no change.
Family family_of(int nr) {
  switch (nr) {
#ifdef __NR_chmod
    case __NR_chmod:
#endif
    case __NR_fchmod:
    case __NR_fchmodat:
    case kFchmodat2:
      return Family::mode;
#ifdef __NR_chown
    case __NR_chown:
    case __NR_lchown:
#endif
    case __NR_fchown:
    case __NR_fchownat:
      return Family::owner;
#ifdef __NR_utime
    case __NR_utime:
    case __NR_utimes:
    case __NR_futimesat:
#endif
    case __NR_utimensat:
      return Family::times;
    case __NR_setxattr:
    case __NR_lsetxattr:
    case __NR_fsetxattr:
      return Family::set_attribute;
    case __NR_removexattr:
    case __NR_lremovexattr:
    case __NR_fremovexattr:
      return Family::remove_attribute;
    default:
      return Family::none;
  }
}

// The descriptor a call names: a folder it starts from, or the file itself.
enum class Fd {
  // Becomes AT_FDCWD; also written in rows whose call takes no descriptor, where it is ignored.
  cwd,
  granted,
  kept,
  granted_file,
  // The same file as granted_file, opened with O_PATH. The kernel answers fchmod and fchown on
  // such a descriptor with EBADF, yet it can be named with an empty path and AT_EMPTY_PATH.
  granted_file_o_path,
  kept_file,
  // The read end of a pipe: a good descriptor with no place in any folder, so no grant can cover
  // it and EPERM is due, not EBADF.
  pipe,
  // Still open but with its name removed, so it no longer lies at any path in the granted folder.
  unlinked,
  // A number at which nothing is open, for the EBADF rows.
  missing,
};

// What the call gives beside its file.
enum class Data {
  usual,
  // A NULL pointer for the times, which asks for the current time.
  no_times,
  unreadable_times,
  // The second time gets a fraction of exactly one second, the first value past the allowed range:
  // 1'000'000'000 nanoseconds or 1'000'000 microseconds.
  out_of_range_times,
  // Both fractions are UTIME_OMIT, so the call changes nothing; the row expects success even on a
  // kept file.
  omitted_times,
  unreadable_name,
  empty_name,
  long_name,
  unreadable_value,
  // Only the length argument is too large; the buffer behind it stays at its few bytes.
  too_large_value,
};

// A path that points where the caller cannot read.
const char kUnreadable[] = "<unreadable>";

// One call and what must come of it. Rows are filled by position, so a new field belongs after the
// others with a default, as `arch` has, or the existing tables shift.
struct Row {
  const char* what;
  int nr;
  Fd fd;
  // Relative to the test's folder, which is the working folder; "T/..."
  // is the same made absolute; nullptr a NULL pointer.
  const char* path;
  // Reaches only the calls that take flags, as call_of() lays them out; for the setxattr family it
  // holds values such as XATTR_CREATE.
  int flags;
  Data data;
  // The one file (relative to the test's folder) the call changes.
  const char* changed;
  // The errno expected in the verdict, 0 for success. A row can expect 0 and still change nothing,
  // as the one omitting both times does.
  int error;
  std::uint32_t arch = kNativeArch;
};

// The clock's time cannot be foretold, so anything from kRecent on reads "recent". Otherwise
// 1'400'000'000 seconds and 5000 nanoseconds give "1400000000.5000"; the fraction is not padded,
// which does no harm as both sides of a comparison are written here.
std::string time_text(const timespec& time) {
  return time.tv_sec >= kRecent ? std::string("recent")
                                : std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

// What a file's attributes read.
struct Attributes {
  // The whole st_mode in octal, file type included: a regular file with 0644 reads "100644". A
  // file that is gone reads "missing".
  std::string mode;
  uid_t uid = 0;
  gid_t gid = 0;
  // A link reads "-" here, and change() must leave that as it is.
  std::string atime;
  std::string mtime;
  // The attribute's value, or "none" when it cannot be read, whatever the reason.
  std::string mark;

  // As a failure shows it.
  std::string text() const {
    // The tests compare these strings and not the fields, so an attribute left out here would go
    // unchecked.
    return "mode " + mode + " owner " + std::to_string(uid) + ":" + std::to_string(gid) +
           " atime " + atime + " mtime " + mtime + " mark " + mark;
  }
};

// Sixteen characters are enough: 32 bits take at most 11 octal digits, plus the closing NUL.
std::string to_octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// Uses lstat and lgetxattr so that a link is described itself; followed, granted/to_kept would
// only repeat kept/f, and a change to the link would go unseen.
Attributes attributes_of(const fs::path& path) {
  struct stat info {};
  // Does not fail the test at once: a file removed by a call then shows as a difference in the
  // comparison, with its neighbours beside it.
  if (::lstat(path.c_str(), &info) != 0) {
    Attributes missing;
    missing.mode = "missing";
    return missing;
  }
  char mark[64] = {};
  // The length returned decides what is copied, as attribute values carry no NUL. A value over 63
  // bytes would make the read fail and show as "none"; the marks used here are far shorter.
  const ssize_t got = ::lgetxattr(path.c_str(), kMark, mark, sizeof mark - 1);
  return Attributes{.mode = to_octal(info.st_mode),
                    .uid = info.st_uid,
                    .gid = info.st_gid,
                    // Following a link reads it, which sets its access time.
                    .atime = S_ISLNK(info.st_mode) ? "-" : time_text(info.st_atim),
                    .mtime = time_text(info.st_mtim),
                    .mark = got >= 0 ? std::string(mark, static_cast<std::size_t>(got)) : "none"};
}

// The call `nr` with `args` as this thread makes it, as the judge is handed
// it.
seccomp_notif this_threads_call(int nr, const std::vector<std::uint64_t>& args,
                                std::uint32_t arch = kNativeArch) {
  seccomp_notif call{};
  call.id = 1;
  // The kernel reports the id of the calling thread in this field, not that of its process. The
  // difference matters where a thread has a working folder of its own.
  call.pid = static_cast<std::uint32_t>(::gettid());
  call.data.nr = nr;
  call.data.arch = arch;
  // `args` may hold up to six values, the size of the array it is copied into. Those not given
  // stay 0, as the notification was cleared.
  std::copy(args.begin(), args.end(), std::begin(call.data.args));
  return call;
}

// The judge's answer to `call`, given the call's row of the supervisor's
// table as the supervisor gives it.
Verdict judge_as_supervisor(int listener, const seccomp_notif& call, const WritableGrants& grants) {
  // A call without an attribute row fails the test but does not stop it: the ENOSYS verdict lets
  // the caller go on to its own comparisons, and the null row is not followed.
  const JudgedCall* row = judged_call(static_cast<int>(call.data.nr));
  if (row == nullptr || row->attribute == nullptr) {
    ADD_FAILURE() << "no attribute row for call " << call.data.nr;
    return Verdict{.error = ENOSYS};
  }
  return judge_attribute_call(listener, *row->attribute, call, grants);
}

// Notification arguments are plain 64-bit numbers. An address in this process is right for them
// where the test's own thread is the caller.
std::uint64_t address(const void* pointer) {
  return reinterpret_cast<std::uint64_t>(pointer);
}

// AT_FDCWD is -100, so it is widened with its sign first and becomes 0xffffffffffffff9c, as a
// 64-bit register would hold it.
constexpr auto kAtCwd = static_cast<std::uint64_t>(static_cast<std::int64_t>(AT_FDCWD));

// The tree under top_: granted/ is a granted folder with f and the link to_kept to kept/f; kept/
// holds f, not granted, and single, granted alone; granted2/ is not granted; alias links to
// granted/. While a test runs, top_ is the working folder, so the rows can use relative paths.
class AttributeJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through links. Resolving it first lets tests
    // compare grants with paths built from top_.
    top_ = fs::canonical(temp_.path());
    // granted2 is there for its name: a check that only compared the start of the path would take
    // granted2/f for a file in granted.
    for (const char* folder : {"granted", "kept", "granted2"}) fs::create_directory(top_ / folder);
    for (const char* file : {"granted/f", "kept/f", "kept/single", "granted2/f"}) {
      test::write_file(top_ / file, "content\n");
    }
    // The target is read from the link's own folder, so it is granted/../kept/f: a name inside the
    // grant for a file outside it.
    fs::create_symlink("../kept/f", top_ / "granted/to_kept");
    fs::create_directory_symlink("granted", top_ / "alias");
    // The grant of the folder is given through a link, as a user may name it.
    const std::string folder = (top_ / "alias").string();
    // This folder does not exist. Preparing the grants must still succeed, so a missing folder is
    // no error.
    const std::string absent = (top_ / "absent").string();
    const std::string file = (top_ / "kept/single").string();
    const char* folders[] = {folder.c_str(), absent.c_str()};
    const char* files[] = {file.c_str()};
    // With `false`, folders may be reached through links, which the grant by way of alias needs.
    ASSERT_EQ(prepare_writable_grants(folders, 2, files, 1, false, grants_), 0);

    uid_ = ::getuid();
    gid_ = ::getgid();
    // A group the file may be given: any for root, else one of the user's
    // own; with none, the change of owner cannot be seen.
    other_gid_ = gid_;
    // Root may give a file any group, so one merely different from its own will do. Another user
    // can give only a group they belong to, which the other branch looks up.
    if (::geteuid() == 0) {
      other_gid_ = gid_ + 4242;
    } else {
      gid_t groups[64];
      // With more than 64 groups the call returns -1, the loop does not run, and other_gid_ stays
      // equal to gid_.
      const int count = ::getgroups(64, groups);
      for (int i = 0; i < count; ++i) {
        if (groups[i] != gid_) other_gid_ = groups[i];
      }
    }
    // Finds out whether the folder's file system takes user.* attributes. Only ENOTSUP counts as
    // "no"; any other error stops the test, so that a real fault is not taken for a missing
    // feature.
    attributes_work_ = ::setxattr((top_ / "granted/f").c_str(), kMark, "x", 1, 0) == 0;
    if (!attributes_work_) ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);

    descriptors_[Fd::granted] = open_here("granted", O_RDONLY | O_DIRECTORY);
    descriptors_[Fd::kept] = open_here("kept", O_RDONLY | O_DIRECTORY);
    descriptors_[Fd::granted_file] = open_here("granted/f", O_RDONLY);
    descriptors_[Fd::granted_file_o_path] = open_here("granted/f", O_PATH);
    descriptors_[Fd::kept_file] = open_here("kept/f", O_RDONLY);
    // Only the read end is kept; the write end is closed at once, as no data is sent.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    descriptors_[Fd::pipe] = ends[0];
    ::close(ends[1]);
    // The tree's own temporary file, in the granted folder, unlinked.
    descriptors_[Fd::unlinked] = open_here("granted/temporary", O_RDWR | O_CREAT);
    // The descriptor stays good after this; only the file's name goes.
    ASSERT_EQ(::unlink((top_ / "granted/temporary").c_str()), 0);
    // TearDown() knows this entry by the same number and leaves it alone; change both together.
    descriptors_[Fd::missing] = 1'000'000;
    descriptors_[Fd::cwd] = AT_FDCWD;

    // Two readable pages, then one that cannot be read.
    const long page = ::sysconf(_SC_PAGESIZE);
    // With pages of 4096 bytes the mapping has 12288 bytes and readable_size_ is 8192. Two
    // readable pages let a path cross a page boundary and leave room for one longer than PATH_MAX.
    memory_size_ = static_cast<std::size_t>(3 * page);
    void* memory =
        ::mmap(nullptr, memory_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    memory_ = static_cast<char*>(memory);
    readable_size_ = static_cast<std::size_t>(2 * page);
    // From here memory_ + readable_size_ is the first byte that faults, the address used for every
    // "unreadable" argument.
    ASSERT_EQ(::mprotect(memory_ + readable_size_, static_cast<std::size_t>(page), PROT_NONE), 0);

    // Opened before the change of folder, so that TearDown() can go back even to a folder whose
    // name has changed since.
    previous_cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous_cwd_, 0);
    ASSERT_EQ(::chdir(top_.c_str()), 0);
  }

  // GoogleTest runs this even when SetUp() stopped at a failed assertion, so each resource is
  // checked for having been acquired.
  void TearDown() override {
    if (previous_cwd_ >= 0) {
      EXPECT_EQ(::fchdir(previous_cwd_), 0);
      ::close(previous_cwd_);
    }
    for (const auto& [fd, number] : descriptors_) {
      // Passes over AT_FDCWD and failed opens, which are negative, and the made-up number of
      // Fd::missing.
      if (number >= 0 && number < 1'000'000) ::close(number);
    }
    if (memory_ != nullptr) ::munmap(memory_, memory_size_);
  }

  // The mode 0644 matters only with O_CREAT. A failed open is reported without ending SetUp() and
  // leaves a negative number in the table.
  int open_here(const char* path, int flags) {
    const int fd = ::open((top_ / path).c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
  }

  // Every file and folder a call could reach, relative to the test's
  // folder ("" is the folder itself).
  static constexpr const char* kWatched[] = {
      "",       "granted",     "granted/f", "granted/to_kept", "kept",
      "kept/f", "kept/single", "granted2",  "granted2/f"};

  // Puts every watched file back as it started.
  void reset() {
    // Assertions here leave only this method, so callers must check for a fatal failure before
    // they go on. The empty name gives top_ with a trailing slash, which still names that folder.
    for (const char* name : kWatched) {
      const fs::path path = top_ / name;
      const bool link = fs::is_symlink(path);
      // chmod and setxattr follow links, so for granted/to_kept they would act on kept/f; a link
      // has no mode or user attribute of its own to restore.
      if (!link) {
        ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644), 0) << name;
        if (attributes_work_) {
          ASSERT_EQ(::setxattr(path.c_str(), kMark, kKeptMark, std::strlen(kKeptMark), 0), 0)
              << name;
        }
      }
      // Owner and times, unlike the mode, are kept by a link itself, so both are restored without
      // following it.
      ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0) << name;
      const timespec times[2] = {{kStartTime, 0}, {kStartTime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
  }

  // The results stand in the order of kWatched, which expected_after() relies on when it pairs
  // them by index.
  std::vector<Attributes> attributes() const {
    std::vector<Attributes> all;
    for (const char* name : kWatched) all.push_back(attributes_of(top_ / name));
    return all;
  }

  // What the watched files read once the file `row` changes has changed
  // as the call does, from what they read before it.
  std::vector<std::string> expected_after(const Row& row,
                                          const std::vector<Attributes>& before) const {
    std::vector<std::string> after;
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
      Attributes expected = before[i];
      // Compares spellings, so `changed` must be written just as in kWatched; another spelling of
      // the same file would silently expect no change. Files not named keep their earlier reading,
      // which is how a change to a wrong file is caught.
      if (row.changed != nullptr && std::strcmp(kWatched[i], row.changed) == 0) {
        change(row, expected);
      }
      after.push_back(expected.text());
    }
    return after;
  }

  void change(const Row& row, Attributes& attributes) const {
    switch (family_of(row.nr)) {
      case Family::mode: {
        // Keeps the type bits and replaces all the rest: "100644" becomes "100700", and a folder's
        // "40755" becomes "40700".
        const auto mode = static_cast<mode_t>(std::stoul(attributes.mode, nullptr, 8));
        attributes.mode = to_octal((mode & S_IFMT) | kChangedMode);
        return;
      }
      case Family::owner:
        // The owner stays the same, as an unprivileged user cannot give a file away; only the
        // group moves.
        attributes.uid = uid_;
        attributes.gid = other_gid_;
        return;
      case Family::times: {
        if (row.data == Data::no_times) {
          attributes.mtime = "recent";
          // The "-" of a link is kept, since attributes_of() will write it again after the call.
          if (attributes.atime != "-") attributes.atime = "recent";
          return;
        }
#ifdef __NR_utime
        // utime carries whole seconds, so its fraction is 0. The other calls give 5 and 7
        // microseconds, which read back as 5000 and 7000 nanoseconds.
        const long factor = row.nr == __NR_utime ? 0 : 1000;
#else
        const long factor = 1000;
#endif
        if (attributes.atime != "-") {
          attributes.atime = time_text({kAccessTime, kAccessMicroseconds * factor});
        }
        attributes.mtime = time_text({kModificationTime, kModificationMicroseconds * factor});
        return;
      }
      case Family::set_attribute:
        attributes.mark = kChangedMark;
        return;
      case Family::remove_attribute:
        attributes.mark = "none";
        return;
      case Family::none:
        return;
    }
  }

  static std::vector<std::string> texts(const std::vector<Attributes>& all) {
    std::vector<std::string> out;
    for (const Attributes& attributes : all) out.push_back(attributes.text());
    return out;
  }

  // The memory a call of `row` points into, kept while it is judged.
  struct Arguments {
    // Filled by path_argument(). The call holds only its address, so this object must neither be
    // changed nor go out of scope before the verdict is in.
    std::string path;
    timespec timespecs[2];
    timeval timevals[2];
    // utime's own structure, in whole seconds, with the access time first.
    utimbuf times{kAccessTime, kModificationTime};
    std::string name = kMark;
    std::string value = kChangedMark;
  };

  // Turns a row's path into the argument: 0 for a null pointer, the first unreadable byte for
  // kUnreadable, else the address of a copy in `memory`.
  std::uint64_t path_argument(const char* path, Arguments& memory) const {
    if (path == nullptr) return 0;
    // Compares the pointer and not the text, so a row must name kUnreadable itself; the same words
    // written out would be an ordinary path.
    if (path == kUnreadable) return address(memory_ + readable_size_);
    // Skips the two characters "T/" and joins the rest to top_: "T/granted/f" becomes the absolute
    // path of granted/f.
    memory.path = std::strncmp(path, "T/", 2) == 0 ? (top_ / (path + 2)).string() : path;
    return address(memory.path.c_str());
  }

  // Packs a row into a notification, with the arguments in the order the kernel defines for that
  // number. The result points into `memory`, which the caller owns and must keep until the
  // verdict.
  seccomp_notif call_of(const Row& row, Arguments& memory) const {
    // Both forms are filled with the same two instants, since which one the call reads is decided
    // only further down.
    memory.timespecs[0] = {kAccessTime, kAccessMicroseconds * 1000};
    memory.timespecs[1] = {kModificationTime, kModificationMicroseconds * 1000};
    memory.timevals[0] = {kAccessTime, kAccessMicroseconds};
    memory.timevals[1] = {kModificationTime, kModificationMicroseconds};
    std::uint64_t times = 0;
    switch (row.data) {
      case Data::no_times:
        break;
      case Data::unreadable_times:
        times = address(memory_ + readable_size_);
        break;
      case Data::out_of_range_times:
        // Only the modification time is spoilt, so a check of the first entry alone would let this
        // through.
        memory.timespecs[1].tv_nsec = 1'000'000'000;
        memory.timevals[1].tv_usec = 1'000'000;
        // Still needs the address chosen below; only the contents differ from the usual case.
        [[fallthrough]];
      default:
        // utimensat takes timespecs, utimes and futimesat timevals. Calls that set no times get a
        // value here too, and leave it out of their arguments.
        times = row.nr == __NR_utimensat ? address(memory.timespecs) : address(memory.timevals);
        break;
    }
    // Changes the structures after their address was taken, which works because the call reads
    // through the pointer later. UTIME_OMIT has a meaning only in a timespec.
    if (row.data == Data::omitted_times) {
      memory.timespecs[0].tv_nsec = UTIME_OMIT;
      memory.timespecs[1].tv_nsec = UTIME_OMIT;
    }
    std::uint64_t name = address(memory.name.c_str());
    std::uint64_t value = address(memory.value.data());
    // The length without a closing NUL, 7 for "granted", as attribute values are counted and not
    // terminated.
    std::uint64_t size = memory.value.size();
    switch (row.data) {
      case Data::unreadable_name:
        name = address(memory_ + readable_size_);
        break;
      case Data::empty_name:
        memory.name.clear();
        name = address(memory.name.c_str());
        break;
      case Data::long_name:
        // "user." and 255 more characters make 260, past the limit of 255. The address is taken
        // again because growing the string moves its storage.
        memory.name = "user." + std::string(XATTR_NAME_MAX, 'n');
        name = address(memory.name.c_str());
        break;
      case Data::unreadable_value:
        value = address(memory_ + readable_size_);
        break;
      case Data::too_large_value:
        // The value's address stays good for only a few bytes, so the length has to be refused on
        // its own account: E2BIG is expected, not EFAULT.
        size = XATTR_SIZE_MAX + 1;
        break;
      default:
        break;
    }

    // Widened with the sign kept, so that AT_FDCWD arrives as a negative number.
    const auto fd = static_cast<std::uint64_t>(static_cast<std::int64_t>(descriptors_.at(row.fd)));
    const std::uint64_t path = path_argument(row.path, memory);
    const auto flags = static_cast<std::uint64_t>(row.flags);
    const std::uint64_t mode = kChangedMode;
    const std::uint64_t uid = uid_;
    const std::uint64_t gid = other_gid_;
    std::vector<std::uint64_t> args;
    switch (row.nr) {
#ifdef __NR_chmod
      case __NR_chmod:
        args = {path, mode};
        break;
      case __NR_chown:
      case __NR_lchown:
        args = {path, uid, gid};
        break;
      case __NR_utime:
        // The address worked out above is that of timevals, which utime would misread, so the
        // usual case takes the utimbuf instead. With no times it stays 0.
        times = row.data == Data::usual ? address(&memory.times) : times;
        args = {path, times};
        break;
      case __NR_utimes:
        args = {path, times};
        break;
      case __NR_futimesat:
        args = {fd, path, times};
        break;
#endif
      case __NR_fchmod:
        args = {fd, mode};
        break;
      // The kernel's fchmodat has no flags argument, so a row's flags go only to fchmodat2 below.
      case __NR_fchmodat:
        args = {fd, path, mode};
        break;
      case kFchmodat2:
        args = {fd, path, mode, flags};
        break;
      case __NR_fchown:
        args = {fd, uid, gid};
        break;
      case __NR_fchownat:
        args = {fd, path, uid, gid, flags};
        break;
      case __NR_utimensat:
        args = {fd, path, times, flags};
        break;
      case __NR_setxattr:
      case __NR_lsetxattr:
        args = {path, name, value, size, flags};
        break;
      case __NR_fsetxattr:
        args = {fd, name, value, size, flags};
        break;
      case __NR_removexattr:
      case __NR_lremovexattr:
        args = {path, name};
        break;
      case __NR_fremovexattr:
        args = {fd, name};
        break;
      default:
        // setxattrat's and removexattrat's: a folder, a path, flags, a name.
        args = {fd, path, 0, name};
        break;
    }
    return this_threads_call(row.nr, args, row.arch);
  }

  // Runs each row: its answer, and the watched files as they read after.
  void run(const Row* rows, std::size_t count) {
    // Each row stands alone: the tree is reset, read, changed or not by one judged call, and read
    // again.
    for (std::size_t i = 0; i < count; ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.what);
      reset();
      // A failed assertion in reset() ends only reset(). Without this check the row would be
      // judged against a tree in an unknown state.
      if (HasFatalFailure()) return;
      // Read from the disk and not assumed, so that whatever the file system made of reset() is
      // the baseline.
      const std::vector<Attributes> before = attributes();
      // Declared per row and alive to the end of the loop's body, as the call built next holds
      // bare addresses into it.
      Arguments memory;
      const seccomp_notif call = call_of(row, memory);
      // There is no listener, because the kernel did not hand this call over; the judge is given
      // it directly.
      const Verdict verdict = judge_as_supervisor(-1, call, grants_);
      // Must be false for a permitted call as well: the thread does not make the call itself, so a
      // change seen below was made while judging.
      EXPECT_FALSE(verdict.go_on);
      EXPECT_EQ(verdict.error, row.error) << std::strerror(verdict.error);
      EXPECT_EQ(verdict.value, 0);
      // Compares all watched files, so a right answer with a change in the wrong place still
      // fails.
      EXPECT_EQ(texts(attributes()), expected_after(row, before));
    }
  }

  // The answer to fchmodat(AT_FDCWD, path, 0700) of this thread, `path`
  // at any address.
  Verdict chmod_at(const char* path) const {
    return judge_as_supervisor(
        -1, this_threads_call(__NR_fchmodat, {kAtCwd, address(path), kChangedMode}), grants_);
  }

  // Returns the permission bits without the file type, so that results compare directly with 0644
  // or kChangedMode. Links are not followed.
  mode_t mode_of(const char* name) const {
    struct stat info {};
    EXPECT_EQ(::lstat((top_ / name).c_str(), &info), 0) << name;
    return info.st_mode & 07777;
  }

  test::TempDir temp_;
  fs::path top_;
  // What a caller may change in these tests: the folder granted, given by way of alias, and the
  // file kept/single.
  WritableGrants grants_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Equal to gid_ when no other group could be found; rows that change the owner then still check
  // the answer, but not the change.
  gid_t other_gid_ = 0;
  // False where the file system takes no user.* attributes; reset() then leaves marks alone and
  // the attribute test is skipped.
  bool attributes_work_ = false;
  std::map<Fd, int> descriptors_;
  char* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  // The offset in memory_ of the first byte that cannot be read.
  std::size_t readable_size_ = 0;
  // Stays -1 until SetUp() is about to leave the old folder, which tells TearDown() whether there
  // is one to return to.
  int previous_cwd_ = -1;
};

constexpr int kNoFollow = AT_SYMLINK_NOFOLLOW;
constexpr int kEmpty = AT_EMPTY_PATH;

// What decides is the file reached, not how the path is spelled: granted/../kept/f is refused,
// while ../granted/f from the kept folder is allowed. A link is judged by its target unless the
// call works on the link itself, as lchown does. Beside the grants, the rows hold the answers to
// the kernel's own: EFAULT, ENOENT, EBADF, ENOTDIR and EINVAL for malformed calls.
TEST_F(AttributeJudge, ModesOwnersAndTimesChangeOnlyWhereTheTreeMayWrite) {
  // The columns are text, call, descriptor, path, flags, data, changed file, errno. The last row
  // alone adds an architecture.
  const Row rows[] = {
#ifdef __NR_chmod
      {"chmod of a granted file", __NR_chmod, Fd::cwd, "granted/f", 0, Data::usual, "granted/f", 0},
      {"chmod of a kept file", __NR_chmod, Fd::cwd, "kept/f", 0, Data::usual, nullptr, EPERM},
      {"chmod by an absolute path", __NR_chmod, Fd::cwd, "T/granted/f", 0, Data::usual, "granted/f",
       0},
      {"chmod through .. out of the granted folder", __NR_chmod, Fd::cwd, "granted/../kept/f", 0,
       Data::usual, nullptr, EPERM},
      {"chmod in a folder whose name starts as the granted one's", __NR_chmod, Fd::cwd,
       "granted2/f", 0, Data::usual, nullptr, EPERM},
      {"chmod through a link out of the granted folder", __NR_chmod, Fd::cwd, "granted/to_kept", 0,
       Data::usual, nullptr, EPERM},
      {"chmod of the granted folder itself", __NR_chmod, Fd::cwd, "granted", 0, Data::usual,
       "granted", 0},
      {"chmod of the folder above it", __NR_chmod, Fd::cwd, ".", 0, Data::usual, nullptr, EPERM},
      {"chmod of a file granted alone", __NR_chmod, Fd::cwd, "kept/single", 0, Data::usual,
       "kept/single", 0},
      {"chmod of an empty path", __NR_chmod, Fd::cwd, "", 0, Data::usual, nullptr, ENOENT},
      {"chmod of a missing file", __NR_chmod, Fd::cwd, "granted/missing", 0, Data::usual, nullptr,
       ENOENT},
      {"chmod of a NULL path", __NR_chmod, Fd::cwd, nullptr, 0, Data::usual, nullptr, EFAULT},
      {"chmod of a path that cannot be read", __NR_chmod, Fd::cwd, kUnreadable, 0, Data::usual,
       nullptr, EFAULT},
#endif
      {"fchmod of a granted file", __NR_fchmod, Fd::granted_file, nullptr, 0, Data::usual,
       "granted/f", 0},
      {"fchmod of a kept file", __NR_fchmod, Fd::kept_file, nullptr, 0, Data::usual, nullptr,
       EPERM},
      {"fchmod of an O_PATH descriptor, refused by the kernel", __NR_fchmod,
       Fd::granted_file_o_path, nullptr, 0, Data::usual, nullptr, EBADF},
      {"fchmod of a pipe", __NR_fchmod, Fd::pipe, nullptr, 0, Data::usual, nullptr, EPERM},
      {"fchmod of an unlinked file", __NR_fchmod, Fd::unlinked, nullptr, 0, Data::usual, nullptr,
       EPERM},
      {"fchmod of a descriptor the caller lacks", __NR_fchmod, Fd::missing, nullptr, 0, Data::usual,
       nullptr, EBADF},
      {"fchmodat from the granted folder", __NR_fchmodat, Fd::granted, "f", 0, Data::usual,
       "granted/f", 0},
      {"fchmodat from the kept folder", __NR_fchmodat, Fd::kept, "f", 0, Data::usual, nullptr,
       EPERM},
      {"fchmodat out of the granted folder", __NR_fchmodat, Fd::granted, "../kept/f", 0,
       Data::usual, nullptr, EPERM},
      {"fchmodat from the working folder", __NR_fchmodat, Fd::cwd, "granted/f", 0, Data::usual,
       "granted/f", 0},
      {"fchmodat of an absolute path, whatever the folder", __NR_fchmodat, Fd::kept, "T/granted/f",
       0, Data::usual, "granted/f", 0},
      {"fchmodat of an absolute path from a folder the caller lacks", __NR_fchmodat, Fd::missing,
       "T/granted/f", 0, Data::usual, "granted/f", 0},
      {"fchmodat from a folder the caller lacks", __NR_fchmodat, Fd::missing, "f", 0, Data::usual,
       nullptr, EBADF},
      {"fchmodat from a file", __NR_fchmodat, Fd::granted_file, "f", 0, Data::usual, nullptr,
       ENOTDIR},
      {"fchmodat2 of a link itself", kFchmodat2, Fd::granted, "to_kept", kNoFollow, Data::usual,
       nullptr, EOPNOTSUPP},
      {"fchmodat2 through a link", kFchmodat2, Fd::granted, "to_kept", 0, Data::usual, nullptr,
       EPERM},
      {"fchmodat2 of the granted folder's descriptor", kFchmodat2, Fd::granted, "", kEmpty,
       Data::usual, "granted", 0},
      {"fchmodat2 of the kept folder's descriptor", kFchmodat2, Fd::kept, "", kEmpty, Data::usual,
       nullptr, EPERM},
      {"fchmodat2 of an O_PATH descriptor by AT_EMPTY_PATH", kFchmodat2, Fd::granted_file_o_path,
       "", kEmpty, Data::usual, "granted/f", 0},
      {"fchmodat2 of an empty path without AT_EMPTY_PATH", kFchmodat2, Fd::granted, "", 0,
       Data::usual, nullptr, ENOENT},
      {"fchmodat2 with a flag it does not take", kFchmodat2, Fd::granted, "f", AT_REMOVEDIR,
       Data::usual, nullptr, EINVAL},
#ifdef __NR_chown
      {"chown of a granted file", __NR_chown, Fd::cwd, "granted/f", 0, Data::usual, "granted/f", 0},
      {"chown of a kept file", __NR_chown, Fd::cwd, "kept/f", 0, Data::usual, nullptr, EPERM},
      {"chown through a link out of the granted folder", __NR_chown, Fd::cwd, "granted/to_kept", 0,
       Data::usual, nullptr, EPERM},
      {"lchown of a link in the granted folder", __NR_lchown, Fd::cwd, "granted/to_kept", 0,
       Data::usual, "granted/to_kept", 0},
      {"lchown of a kept file", __NR_lchown, Fd::cwd, "kept/f", 0, Data::usual, nullptr, EPERM},
#endif
      {"fchown of a granted file", __NR_fchown, Fd::granted_file, nullptr, 0, Data::usual,
       "granted/f", 0},
      {"fchown of a kept file", __NR_fchown, Fd::kept_file, nullptr, 0, Data::usual, nullptr,
       EPERM},
      {"fchown of an O_PATH descriptor, refused by the kernel", __NR_fchown,
       Fd::granted_file_o_path, nullptr, 0, Data::usual, nullptr, EBADF},
      {"fchownat of a link itself", __NR_fchownat, Fd::granted, "to_kept", kNoFollow, Data::usual,
       "granted/to_kept", 0},
      {"fchownat through a link", __NR_fchownat, Fd::granted, "to_kept", 0, Data::usual, nullptr,
       EPERM},
      {"fchownat of the working folder itself", __NR_fchownat, Fd::cwd, "", kEmpty, Data::usual,
       nullptr, EPERM},
      {"fchownat of the granted folder's descriptor", __NR_fchownat, Fd::granted, "", kEmpty,
       Data::usual, "granted", 0},
      {"fchownat of an empty path without AT_EMPTY_PATH", __NR_fchownat, Fd::granted, "", 0,
       Data::usual, nullptr, ENOENT},
      {"fchownat from the kept folder back into the granted one", __NR_fchownat, Fd::kept,
       "../granted/f", 0, Data::usual, "granted/f", 0},
      {"fchownat with a flag it does not take", __NR_fchownat, Fd::granted, "f", AT_REMOVEDIR,
       Data::usual, nullptr, EINVAL},
#ifdef __NR_utime
      {"utime of a granted file", __NR_utime, Fd::cwd, "granted/f", 0, Data::usual, "granted/f", 0},
      {"utime of a kept file", __NR_utime, Fd::cwd, "kept/f", 0, Data::usual, nullptr, EPERM},
      {"utime to now", __NR_utime, Fd::cwd, "granted/f", 0, Data::no_times, "granted/f", 0},
      {"utimes of a granted file", __NR_utimes, Fd::cwd, "granted/f", 0, Data::usual, "granted/f",
       0},
      {"utimes through a link out of the granted folder", __NR_utimes, Fd::cwd, "granted/to_kept",
       0, Data::usual, nullptr, EPERM},
      {"utimes with microseconds past a second", __NR_utimes, Fd::cwd, "granted/f", 0,
       Data::out_of_range_times, nullptr, EINVAL},
      {"futimesat from the granted folder", __NR_futimesat, Fd::granted, "f", 0, Data::usual,
       "granted/f", 0},
      {"futimesat from the kept folder", __NR_futimesat, Fd::kept, "f", 0, Data::usual, nullptr,
       EPERM},
      {"futimesat of a granted file's descriptor", __NR_futimesat, Fd::granted_file, nullptr, 0,
       Data::usual, "granted/f", 0},
      {"futimesat of a kept file's descriptor", __NR_futimesat, Fd::kept_file, nullptr, 0,
       Data::usual, nullptr, EPERM},
#endif
      {"utimensat of a granted file", __NR_utimensat, Fd::cwd, "granted/f", 0, Data::usual,
       "granted/f", 0},
      {"utimensat of a file granted alone", __NR_utimensat, Fd::cwd, "kept/single", 0, Data::usual,
       "kept/single", 0},
      {"utimensat in a folder whose name starts as the granted one's", __NR_utimensat, Fd::cwd,
       "granted2/f", 0, Data::usual, nullptr, EPERM},
      {"utimensat of a link itself", __NR_utimensat, Fd::granted, "to_kept", kNoFollow, Data::usual,
       "granted/to_kept", 0},
      {"utimensat through a link", __NR_utimensat, Fd::granted, "to_kept", 0, Data::usual, nullptr,
       EPERM},
      {"utimensat of a granted file's descriptor", __NR_utimensat, Fd::granted_file, nullptr, 0,
       Data::usual, "granted/f", 0},
      {"utimensat of a kept file's descriptor", __NR_utimensat, Fd::kept_file, nullptr, 0,
       Data::usual, nullptr, EPERM},
      {"utimensat of an O_PATH descriptor, refused by the kernel", __NR_utimensat,
       Fd::granted_file_o_path, nullptr, 0, Data::usual, nullptr, EBADF},
      {"utimensat of an O_PATH descriptor by AT_EMPTY_PATH", __NR_utimensat,
       Fd::granted_file_o_path, "", kEmpty, Data::usual, "granted/f", 0},
      {"utimensat of a descriptor with a flag", __NR_utimensat, Fd::granted_file, nullptr,
       kNoFollow, Data::usual, nullptr, EINVAL},
      {"utimensat of a NULL path from the working folder", __NR_utimensat, Fd::cwd, nullptr, 0,
       Data::usual, nullptr, EFAULT},
      {"utimensat to now", __NR_utimensat, Fd::cwd, "granted/f", 0, Data::no_times, "granted/f", 0},
      {"utimensat of a kept file to now", __NR_utimensat, Fd::cwd, "kept/f", 0, Data::no_times,
       nullptr, EPERM},
      {"utimensat with times that cannot be read", __NR_utimensat, Fd::cwd, "granted/f", 0,
       Data::unreadable_times, nullptr, EFAULT},
      {"utimensat with nanoseconds past a second", __NR_utimensat, Fd::cwd, "granted/f", 0,
       Data::out_of_range_times, nullptr, EINVAL},
      {"utimensat that omits both times, looking at nothing", __NR_utimensat, Fd::cwd, "kept/f", 0,
       Data::omitted_times, nullptr, 0},
      // Newer than the C library's fallbacks, which the caller then takes.
      {"setxattrat", kSetxattrat, Fd::granted, "f", 0, Data::usual, nullptr, ENOSYS},
      {"removexattrat", kRemovexattrat, Fd::granted, "f", 0, Data::usual, nullptr, ENOSYS},
      {"a call numbered for another architecture", __NR_fchmodat, Fd::granted, "f", 0, Data::usual,
       nullptr, ENOSYS, kForeignArch},
  };
  run(rows, std::size(rows));
}

// Before each row reset() puts the mark "kept" on the watched files other than the link. That
// gives the remove calls something to remove, and makes XATTR_CREATE on granted/f fail with
// EEXIST.
TEST_F(AttributeJudge, ExtendedAttributesChangeOnlyWhereTheTreeMayWrite) {
  if (!attributes_work_) GTEST_SKIP() << "the test's folder takes no user.* attributes";
  // An empty name and one that is too long both answer ERANGE, as the kernel does, while a name or
  // value that cannot be read answers EFAULT.
  const Row rows[] = {
      {"setxattr of a granted file", __NR_setxattr, Fd::cwd, "granted/f", 0, Data::usual,
       "granted/f", 0},
      {"setxattr of a kept file", __NR_setxattr, Fd::cwd, "kept/f", 0, Data::usual, nullptr, EPERM},
      {"setxattr through a link out of the granted folder", __NR_setxattr, Fd::cwd,
       "granted/to_kept", 0, Data::usual, nullptr, EPERM},
      {"setxattr of a file granted alone", __NR_setxattr, Fd::cwd, "kept/single", 0, Data::usual,
       "kept/single", 0},
      {"setxattr of the granted folder by an absolute path", __NR_setxattr, Fd::cwd, "T/granted", 0,
       Data::usual, "granted", 0},
      {"setxattr in a folder whose name starts as the granted one's", __NR_setxattr, Fd::cwd,
       "granted2", 0, Data::usual, nullptr, EPERM},
      {"setxattr of an empty path", __NR_setxattr, Fd::cwd, "", 0, Data::usual, nullptr, ENOENT},
      {"setxattr that may only create, answered by the kernel", __NR_setxattr, Fd::cwd, "granted/f",
       XATTR_CREATE, Data::usual, nullptr, EEXIST},
      {"setxattr with a flag it does not take", __NR_setxattr, Fd::cwd, "granted/f", 4, Data::usual,
       nullptr, EINVAL},
      {"setxattr with a value that cannot be read", __NR_setxattr, Fd::cwd, "granted/f", 0,
       Data::unreadable_value, nullptr, EFAULT},
      {"setxattr with a value past the largest", __NR_setxattr, Fd::cwd, "granted/f", 0,
       Data::too_large_value, nullptr, E2BIG},
      {"setxattr with a name that cannot be read", __NR_setxattr, Fd::cwd, "granted/f", 0,
       Data::unreadable_name, nullptr, EFAULT},
      {"setxattr with an empty name", __NR_setxattr, Fd::cwd, "granted/f", 0, Data::empty_name,
       nullptr, ERANGE},
      {"setxattr with a name past the longest", __NR_setxattr, Fd::cwd, "granted/f", 0,
       Data::long_name, nullptr, ERANGE},
      {"lsetxattr of a granted file", __NR_lsetxattr, Fd::cwd, "granted/f", 0, Data::usual,
       "granted/f", 0},
      // The kernel keeps user attributes off links: the link itself is
      // what is tried, not the kept file.
      {"lsetxattr of a link itself", __NR_lsetxattr, Fd::cwd, "granted/to_kept", 0, Data::usual,
       nullptr, EPERM},
      {"fsetxattr of a granted file", __NR_fsetxattr, Fd::granted_file, nullptr, 0, Data::usual,
       "granted/f", 0},
      {"fsetxattr of a kept file", __NR_fsetxattr, Fd::kept_file, nullptr, 0, Data::usual, nullptr,
       EPERM},
      {"fsetxattr of a pipe", __NR_fsetxattr, Fd::pipe, nullptr, 0, Data::usual, nullptr, EPERM},
      {"fsetxattr of a descriptor the caller lacks", __NR_fsetxattr, Fd::missing, nullptr, 0,
       Data::usual, nullptr, EBADF},
      {"removexattr of a granted file", __NR_removexattr, Fd::cwd, "granted/f", 0, Data::usual,
       "granted/f", 0},
      {"removexattr of a kept file", __NR_removexattr, Fd::cwd, "kept/f", 0, Data::usual, nullptr,
       EPERM},
      {"removexattr through .. out of the granted folder", __NR_removexattr, Fd::cwd,
       "granted/../kept/f", 0, Data::usual, nullptr, EPERM},
      {"removexattr with a name past the longest", __NR_removexattr, Fd::cwd, "granted/f", 0,
       Data::long_name, nullptr, ERANGE},
      {"lremovexattr of a link itself", __NR_lremovexattr, Fd::cwd, "granted/to_kept", 0,
       Data::usual, nullptr, EPERM},
      {"fremovexattr of a granted file", __NR_fremovexattr, Fd::granted_file, nullptr, 0,
       Data::usual, "granted/f", 0},
      {"fremovexattr of a kept file", __NR_fremovexattr, Fd::kept_file, nullptr, 0, Data::usual,
       nullptr, EPERM},
  };
  run(rows, std::size(rows));
}

// A path is read as the kernel reads it: to its end, which may lie just
// before memory the caller cannot read, and no further than the longest
// path.
TEST_F(AttributeJudge, ThePathIsReadToItsEndAndNoFurther) {
  // Pads with "./", which changes the length but not the file named. PATH_MAX is 4096, so the loop
  // stops at 4086 characters of padding; with the 9 of "granted/f" that makes 4095, and the NUL
  // fills the limit exactly.
  const std::string longest = [] {
    std::string path;
    while (path.size() + std::strlen("granted/f") < PATH_MAX - 1) path += "./";
    return path + "granted/f";
  }();
  // Padding grows by two, so the length comes out right only while the parities fit; a longer or
  // shorter file name could miss it.
  ASSERT_EQ(longest.size(), PATH_MAX - 1u);
  std::string one_longer = longest;
  // The doubled slash before the last letter still names granted/f, so only the length, now 4096
  // without its NUL, can be the reason for a refusal.
  one_longer.insert(one_longer.size() - 1, "/");
  struct Placement {
    const char* what;
    std::string text;
    // Whether a NUL follows the text; without one the path runs on into whatever lies behind it.
    bool ended;
    // Where its last byte (its NUL when ended) lies, from the end of the
    // readable memory.
    std::size_t before_end;
    int error;
  };
  // The last two rows pin the order of the limits. 4096 characters without a NUL reach the longest
  // length before the unreadable byte and give ENAMETOOLONG; with 4095 the next byte is still
  // wanted, cannot be read, and gives EFAULT.
  const Placement placements[] = {
      {"ending with the readable memory", "granted/f", true, 0, 0},
      {"across a page boundary", "granted/f", true, readable_size_ / 2 - 4, 0},
      {"running into memory that cannot be read", "granted/f", false, 0, EFAULT},
      {"the longest path", longest, true, 0, 0},
      {"a byte longer than the longest", one_longer, true, 0, ENAMETOOLONG},
      {"no end within the longest, before memory that cannot be read", std::string(PATH_MAX, 'a'),
       false, 0, ENAMETOOLONG},
      {"no end a byte short of the longest, before memory that cannot be read",
       std::string(PATH_MAX - 1, 'a'), false, 0, EFAULT},
  };
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.what);
    ASSERT_NO_FATAL_FAILURE(reset());
    // Overwrites the text and NUL of the placement before, and the zeros of a fresh mapping, so
    // that no stray NUL can end a path early.
    std::memset(memory_, 'x', readable_size_);
    const std::size_t size = placement.text.size() + (placement.ended ? 1 : 0);
    // Counts back from the end of the readable memory. With 4096-byte pages, "granted/f" and its
    // NUL take 10 bytes: at distance 0 they start at 8182 and end at 8191. At distance 4092 they
    // start at 4090, with six bytes before the boundary at 4096 and four after.
    char* start = memory_ + readable_size_ - placement.before_end - size;
    std::memcpy(start, placement.text.c_str(), size);
    const Verdict verdict = chmod_at(start);
    EXPECT_EQ(verdict.error, placement.error) << std::strerror(verdict.error);
    EXPECT_EQ(mode_of("granted/f"), placement.error == 0 ? kChangedMode : 0644);
  }
}

// Threads of one process may each have a working folder of their own
// (unshare(CLONE_FS)); a thread's relative path starts from its own.
TEST_F(AttributeJudge, ARelativePathStartsFromTheCallingThreadsOwnFolder) {
  ASSERT_NO_FATAL_FAILURE(reset());
  // The process as a whole now stands in kept, which also has an f. Taking the path from the wrong
  // folder would find that file and answer EPERM, not fail to find one.
  ASSERT_EQ(::chdir("kept"), 0);
  Verdict by_path;
  Verdict by_descriptor;
  std::thread([&] {
    // Gives this thread a working folder of its own; without it the chdir below would move every
    // thread of the process.
    ASSERT_EQ(::unshare(CLONE_FS), 0) << std::strerror(errno);
    ASSERT_EQ(::chdir((top_ / "granted").c_str()), 0);
    by_path = chmod_at("f");
    // A descriptor is the process's: taken through its id, not the
    // thread's.
    const auto held = static_cast<std::uint64_t>(descriptors_.at(Fd::granted_file));
    // The notification carries the thread's id, which here differs from the process's, since this
    // is not the main thread.
    by_descriptor =
        judge_as_supervisor(-1, this_threads_call(__NR_fchown, {held, uid_, other_gid_}), grants_);
  }).join();
  EXPECT_EQ(by_path.error, 0) << std::strerror(by_path.error);
  EXPECT_EQ(by_descriptor.error, 0) << std::strerror(by_descriptor.error);
  // The mode came from the call by path; the change of owner after it leaves 0700 as it is.
  EXPECT_EQ(mode_of("granted/f"), kChangedMode);
  EXPECT_EQ(mode_of("kept/f"), 0644u);
}

// A child whose fchmodat calls the kernel hands to a listener this test
// holds a copy of, as the supervisor holds the confined tree's.
class HandingOverChild {
 public:
  // The descriptor at which the child holds a file of its own.
  static constexpr int kHeldFd = 200;

  // The child calls fchmodat(AT_FDCWD, path, 0700), holding `held` (when
  // given) at kHeldFd, and exits with the call's errno.
  HandingOverChild(const std::string& path, const std::optional<fs::path>& held) {
    // Carries the number of the child's listener to the parent. Any failure from here on leaves
    // listener_ at -1, which the tests check, and the destructor still cleans up a child that was
    // started.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      // Does not return, so the child cannot run on into the parent's half of the constructor.
      run(report[1], path.c_str(), held ? held->c_str() : nullptr);
    }
    ::close(report[1]);
    int child_listener = -1;
    // The parent's write end is closed by now, so a child that ends before reporting gives end of
    // file here and not an endless wait.
    const bool reported = ::read(report[0], &child_listener, sizeof child_listener) ==
                          static_cast<ssize_t>(sizeof child_listener);
    ::close(report[0]);
    if (pid_ < 0 || !reported) return;
    // The number reported means something only in the child's descriptor table. A pidfd lets this
    // process take a copy of that very listener.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0) return;
    listener_ = static_cast<int>(::syscall(SYS_pidfd_getfd, process, child_listener, 0));
    ::close(process);
    seccomp_notif_sizes sizes{};
    // The kernel's structures may be larger than those of the headers used to build, and it writes
    // by its own size, so the larger of the two is kept. If the question fails, the headers' sizes
    // stand.
    if (::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
      call_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
      answer_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    }
  }

  // The child may still be blocked in its call, waiting for an answer, so it is killed before it
  // is waited for.
  ~HandingOverChild() {
    if (listener_ >= 0) ::close(listener_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A copy would close the same listener and kill the same process a second time.
  HandingOverChild(const HandingOverChild&) = delete;
  HandingOverChild& operator=(const HandingOverChild&) = delete;

  int listener() const { return listener_; }
  pid_t pid() const { return pid_; }

  // The next call handed over, in storage as large as the kernel's.
  std::optional<std::vector<std::uint64_t>> receive() const {
    // Waits up to ten seconds, so that a call that does not arrive fails the test; the receiving
    // ioctl alone would block without limit.
    pollfd ready{listener_, POLLIN, 0};
    if (listener_ < 0 || ::poll(&ready, 1, 10'000) != 1) return std::nullopt;
    // Whole 64-bit words give the alignment the structure needs. The size is rounded up with one
    // word to spare: 80 bytes become 11 words. The storage must be zero, as the kernel refuses a
    // buffer with anything in it.
    std::vector<std::uint64_t> call((call_size_ + 7) / 8 + 1, 0);
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, call.data()) != 0) return std::nullopt;
    return call;
  }

  // Gives the kernel the verdict for the call with this id, which ends the child's wait. Returns
  // false when the kernel does not take the answer, for instance because that call no longer
  // waits.
  bool send(const seccomp_notif& call, const Verdict& verdict) const {
    std::vector<std::uint64_t> storage((answer_size_ + 7) / 8 + 1, 0);
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(storage.data());
    answer->id = call.id;
    // The kernel expects a negative errno: EPERM, 1, is sent as -1, and the child sees its call
    // fail with errno 1.
    answer->error = -verdict.error;
    answer->val = verdict.value;
    return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer) == 0;
  }

  // The child's exit code: its call's errno.
  int wait() {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, 0);
    // The process is reaped, so its number may be given to another; forgetting it keeps the
    // destructor from killing a stranger.
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The child's whole life: set up, install the filter, report the listener, make one call, exit
  // with its errno. The codes 120 to 124 tell which step of the setup failed.
  [[noreturn]] static void run(int report, const char* path, const char* held) {
    if (held != nullptr) {
      // O_PATH is enough, as the file is only named through /proc/self/fd and not read. dup2 puts
      // it at the fixed number the tests write into the path.
      const int fd = ::open(held, O_PATH | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, kHeldFd) < 0) ::_exit(120);
    }
    // Interrupted, the call is handed over anew.
    struct sigaction action {};
    // A handler that does nothing, since the default action of SIGUSR1 would end the child.
    action.sa_handler = +[](int) {};
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) ::_exit(121);
    // Loads the call's number and compares it with fchmodat: equal goes on to the next statement,
    // which hands the call over; unequal skips one and allows it. Everything else must pass, or
    // the child could not report its listener or exit.
    sock_filter statements[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(statements)), statements};
    // Without this an unprivileged process may not install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(122);
    const int listener = static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) ::_exit(123);
    // Has to come before the call below: the child blocks there until the parent, which needs this
    // number, has answered.
    if (::write(report, &listener, sizeof listener) != static_cast<ssize_t>(sizeof listener)) {
      ::_exit(124);
    }
    // Made directly, so that it is exactly the call the filter looks for, whatever the C library
    // would do.
    const long result = ::syscall(__NR_fchmodat, AT_FDCWD, path, kChangedMode);
    ::_exit(result == 0 ? 0 : errno);
  }

  pid_t pid_ = -1;
  int listener_ = -1;
  std::size_t call_size_ = sizeof(seccomp_notif);
  std::size_t answer_size_ = sizeof(seccomp_notif_resp);
};

// The storage must hold at least one whole notification, as receive() provides, and must outlive
// the reference.
const seccomp_notif& as_call(const std::vector<std::uint64_t>& storage) {
  return *reinterpret_cast<const seccomp_notif*>(storage.data());
}

// Another process's call, as the kernel hands it over: its memory, its
// working folder and its descriptors are read from it, /proc/self among
// them, which here would name the judge's own.
TEST_F(AttributeJudge, ACallHandedOverByTheKernelIsAnsweredForItsCaller) {
  struct ChildCall {
    const char* what;
    std::string path;
    std::optional<fs::path> held;
    const char* changed;
    int error;
  };
  // Reads /proc/self/fd/200. Opened by the judge as written it would name the judge's own table,
  // where that number is not the child's file.
  const std::string held = "/proc/self/fd/" + std::to_string(HandingOverChild::kHeldFd);
  const ChildCall calls[] = {
      {"a granted file", "granted/f", std::nullopt, "granted/f", 0},
      {"a kept file", "kept/f", std::nullopt, nullptr, EPERM},
      {"a granted file the caller holds, through /proc/self", held, top_ / "granted/f", "granted/f",
       0},
      {"a kept file the caller holds, through /proc/self", held, top_ / "kept/f", nullptr, EPERM},
  };
  for (const ChildCall& child_call : calls) {
    SCOPED_TRACE(child_call.what);
    ASSERT_NO_FATAL_FAILURE(reset());
    // The child starts in this process's working folder, top_, so its relative paths mean the same
    // as here.
    HandingOverChild child(child_call.path, child_call.held);
    ASSERT_GE(child.listener(), 0) << std::strerror(errno);
    const auto call = child.receive();
    ASSERT_TRUE(call.has_value()) << std::strerror(errno);
    const Verdict verdict = judge_as_supervisor(child.listener(), as_call(*call), grants_);
    EXPECT_FALSE(verdict.go_on);
    EXPECT_EQ(verdict.error, child_call.error) << std::strerror(verdict.error);
    // Sent only after the judge is done, so the child's exit below shows both that the answer
    // arrived and which errno it carried.
    ASSERT_TRUE(child.send(as_call(*call), verdict)) << std::strerror(errno);
    EXPECT_EQ(child.wait(), child_call.error);
    EXPECT_EQ(mode_of("granted/f"),
              child_call.changed != nullptr ? kChangedMode : static_cast<mode_t>(0644));
    EXPECT_EQ(mode_of("kept/f"), 0644u);
  }
}

// A process of the user's in a user and mount namespace of its own (a
// rootless container's, a sandbox's), in which the kept folder is bound at
// granted/vendor; its working folder is there, and it holds the kept file
// f at kHeldFd.
class ContainerProcess {
 public:
  static constexpr int kHeldFd = 201;

  // Forks the process and waits until its namespace is ready or has failed. The folder
  // granted/vendor must exist beforehand, as the bind needs somewhere to go.
  explicit ContainerProcess(const fs::path& top) {
    const std::string kept = (top / "kept").string();
    const std::string vendor = (top / "granted/vendor").string();
    // Read before entering the new user namespace, where ids not yet mapped would show as the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char started = 0;
      // The order matters: the new user namespace gives the right to mount, and the change of
      // folder comes after the mount, or it would end in the empty folder underneath.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_identity_maps(uid, gid) == 0 &&
          ::mount(kept.c_str(), vendor.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::chdir(vendor.c_str()) == 0) {
        // Through the bind this is kept/f, though its path in that namespace reads
        // granted/vendor/f.
        const int fd = ::open("f", O_PATH | O_CLOEXEC);
        started = fd >= 0 && ::dup2(fd, kHeldFd) == kHeldFd ? 1 : 0;
      }
      (void)!::write(ready[1], &started, 1);
      // Keeps the namespace alive, with its working folder and descriptor, until the destructor
      // kills the process.
      if (started != 0) ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char started = 0;
    // Counts as started only on a byte of 1; a child that died gives end of file, and so false.
    started_ = pid_ > 0 && ::read(ready[0], &started, 1) == 1 && started == 1;
    ::close(ready[0]);
  }

  ~ContainerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ContainerProcess(const ContainerProcess&) = delete;
  ContainerProcess& operator=(const ContainerProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// The judge opens what it is asked to with its own reach. Through /proc it
// could follow another process's root, working folder or descriptors into
// that process's mount namespace, where a name inside the grants may hold a
// file the caller may not change (the kept folder, bound inside the granted
// one), and which the caller itself cannot open. Every spelling of those
// is refused without a look; the caller's own /proc/self places stay its
// own. A folder the caller holds in the other namespace reaches no further.
TEST_F(AttributeJudge, AnotherProcesssMountsAreReachedBySpellingNone) {
  // In this process's own namespace the folder stays empty; the kept folder appears in it only for
  // the container.
  ASSERT_TRUE(fs::create_directory(top_ / "granted/vendor"));
  const ContainerProcess container(top_);
  if (!container.started()) GTEST_SKIP() << "this machine refuses user and mount namespaces";
  const std::string pid = std::to_string(container.pid());
  const std::string top = top_.string();
  // By its text this lies inside the granted folder, yet seen through the container's root it is
  // kept/f.
  const std::string there = top + "/granted/vendor/f";
  ASSERT_EQ(::symlink(("/proc/" + pid + "/root").c_str(), (top_ / "granted/to_root").c_str()), 0);
  ASSERT_EQ(::symlink("/proc", (top_ / "granted/to_proc").c_str()), 0);

  const auto opened = [](const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
  };
  const int proc = opened("/proc", O_PATH | O_DIRECTORY);
  const int process = opened("/proc/" + pid, O_PATH | O_DIRECTORY);
  // A descriptor of the bound folder itself. What it leads to is kept/, however much its path
  // looks like granted/vendor.
  const int folder_there = opened("/proc/" + pid + "/root" + top + "/granted/vendor", O_PATH);
  const int file_there = opened("/proc/" + pid + "/root" + there, O_RDONLY);
  const int granted_folder = descriptors_.at(Fd::granted);
  const int granted_file = descriptors_.at(Fd::granted_file_o_path);

  struct Spelling {
    std::string what;
    int fd;
    std::string path;
    // Named by the descriptor alone (fchmod).
    bool descriptor;
    int error;
  };
  const std::string held = std::to_string(ContainerProcess::kHeldFd);
  // `top` and `there` begin with a slash, so they can follow "/root" directly. /proc/thread-self
  // stands for <pid>/task/<tid>, so three steps up from it lead back to /proc. The rows expecting
  // 0 all reach granted/f, to show that the caller's own places are not refused along with the
  // others.
  const Spelling spellings[] = {
      {"its root", AT_FDCWD, "/proc/" + pid + "/root" + there, false, EPERM},
      {"its root after a doubled slash", AT_FDCWD, "//proc/" + pid + "/root" + there, false, EPERM},
      {"its root after a dot", AT_FDCWD, "/proc/./" + pid + "/root" + there, false, EPERM},
      {"its thread's root", AT_FDCWD, "/proc/" + pid + "/task/" + pid + "/root" + there, false,
       EPERM},
      {"its working folder", AT_FDCWD, "/proc/" + pid + "/cwd/f", false, EPERM},
      {"its descriptor", AT_FDCWD, "/proc/" + pid + "/fd/" + held, false, EPERM},
      {"its root, up from /proc/self", AT_FDCWD, "/proc/self/../" + pid + "/root" + there, false,
       EPERM},
      {"its working folder, up from /proc/thread-self", AT_FDCWD,
       "/proc/thread-self/../../../" + pid + "/cwd/f", false, EPERM},
      {"its root, through the caller's own root", AT_FDCWD,
       "/proc/self/root/proc/" + pid + "/root" + there, false, EPERM},
      {"its root, from a descriptor of /proc", proc, pid + "/root" + there, false, EPERM},
      {"its working folder, from a descriptor of its /proc folder", process, "cwd/f", false, EPERM},
      {"its root, through a link to it", AT_FDCWD, "granted/to_root" + there, false, EPERM},
      {"its working folder, through a link to /proc", AT_FDCWD, "granted/to_proc/" + pid + "/cwd/f",
       false, EPERM},
      {"a missing file there, which answers as the others", AT_FDCWD,
       "/proc/" + pid + "/root" + top + "/granted/vendor/missing", false, EPERM},
      {"a folder there the caller holds", folder_there, "f", false, EPERM},
      {"a file there the caller holds", file_there, "", true, EPERM},
      {"the caller's own root", AT_FDCWD, "/proc/self/root" + top + "/granted/f", false, 0},
      {"the caller's own working folder", AT_FDCWD, "/proc/self/cwd/granted/f", false, 0},
      {"the calling thread's own working folder", AT_FDCWD, "/proc/thread-self/cwd/granted/f",
       false, 0},
      {"the caller's own descriptor of the file", AT_FDCWD,
       "/proc/self/fd/" + std::to_string(granted_file), false, 0},
      {"beneath the caller's own descriptor of its folder", AT_FDCWD,
       "/proc/self/fd/" + std::to_string(granted_folder) + "/f", false, 0},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.what + ": " + spelling.path);
    ASSERT_NO_FATAL_FAILURE(reset());
    const auto fd = static_cast<std::uint64_t>(static_cast<std::int64_t>(spelling.fd));
    // A row with `descriptor` set leaves its path out and goes through fchmod, so the open file is
    // all there is to judge by.
    const seccomp_notif call =
        spelling.descriptor
            ? this_threads_call(__NR_fchmod, {fd, kChangedMode})
            : this_threads_call(__NR_fchmodat, {fd, address(spelling.path.c_str()), kChangedMode});
    const Verdict verdict = judge_as_supervisor(-1, call, grants_);
    EXPECT_EQ(verdict.error, spelling.error) << std::strerror(verdict.error);
    // The file that would change if a spelling were followed into the container, checked on every
    // row whatever the verdict.
    EXPECT_EQ(mode_of("kept/f"), 0644u);
    EXPECT_EQ(mode_of("granted/f"), spelling.error == 0 ? kChangedMode : 0644u);
  }
  for (const int fd : {proc, process, folder_there, file_there}) {
    if (fd >= 0) ::close(fd);
  }
}

// A call its caller has stopped waiting for (interrupted here, to be
// handed over anew; or ended, its id then free for another process) is not
// performed, though all it names can still be read.
TEST_F(AttributeJudge, NothingIsPerformedForACallThatNoLongerWaits) {
  ASSERT_NO_FATAL_FAILURE(reset());
  HandingOverChild child("granted/f", std::nullopt);
  ASSERT_GE(child.listener(), 0) << std::strerror(errno);
  // Taken but not answered, so the child is still waiting in its call when the signal comes.
  const auto first = child.receive();
  ASSERT_TRUE(first.has_value()) << std::strerror(errno);
  // Breaks off the wait; the child's handler returns and the kernel starts the call again, under a
  // new id.
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  // Receiving the second notification proves that the first wait is over, so the stale verdict
  // below does not depend on timing.
  const auto again = child.receive();
  ASSERT_TRUE(again.has_value()) << std::strerror(errno);
  ASSERT_NE(as_call(*again).id, as_call(*first).id);

  // Same caller, path and arguments as the call still waiting; only the id differs. Any error will
  // do, as nobody is left to receive it.
  const Verdict stale = judge_as_supervisor(child.listener(), as_call(*first), grants_);
  EXPECT_FALSE(stale.go_on);
  EXPECT_NE(stale.error, 0);
  EXPECT_EQ(mode_of("granted/f"), 0644u);

  // The counterpart: the same change goes through for the id that still waits, so the refusal
  // above was not about the file.
  const Verdict waiting = judge_as_supervisor(child.listener(), as_call(*again), grants_);
  EXPECT_EQ(waiting.error, 0) << std::strerror(waiting.error);
  ASSERT_TRUE(child.send(as_call(*again), waiting)) << std::strerror(errno);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(mode_of("granted/f"), kChangedMode);
}

TEST_F(AttributeJudge, GrantsAreKeptByTheirCanonicalNames) {
  const std::string canonical_folder = (top_ / "granted").string();
  const std::string canonical_file = (top_ / "kept/single").string();
  const std::string through_link = (top_ / "alias").string();
  const std::string with_dot = (top_ / "granted/.").string();
  const std::string absent = (top_ / "absent").string();
  const std::string roundabout = (top_ / "kept/../kept/single").string();
  const std::string under_a_file = (top_ / "kept/single/absent").string();
  // Two of the three names lead to the same folder and one to nothing. Of the files, one takes a
  // detour through .. and the other lies beneath a regular file, where nothing can be.
  const char* folders[] = {through_link.c_str(), absent.c_str(), with_dot.c_str()};
  const char* files[] = {roundabout.c_str(), under_a_file.c_str()};
  WritableGrants grants;
  ASSERT_EQ(prepare_writable_grants(folders, 3, files, 2, false, grants), 0);
  // The missing folder is dropped without an error, and the remaining two are kept as two equal
  // entries, not merged into one.
  ASSERT_EQ(grants.folder_count, 2);
  EXPECT_EQ(grants.folders[0], canonical_folder);
  EXPECT_EQ(grants.folders[1], canonical_folder);
  ASSERT_EQ(grants.file_count, 1);
  EXPECT_EQ(grants.files[0], canonical_file);

  // Folders reached with no link followed: the one through a link is
  // granted nothing; single files are still reached as named.
  ASSERT_EQ(prepare_writable_grants(folders, 3, files, 2, true, grants), 0);
  ASSERT_EQ(grants.folder_count, 1);
  EXPECT_EQ(grants.folders[0], canonical_folder);
  EXPECT_EQ(grants.file_count, 1);

  // A name relative to nothing the caller knows.
  const char* relative[] = {"granted"};
  // The error also empties the grants left from the call before, so a caller that overlooks it
  // holds nothing.
  EXPECT_EQ(prepare_writable_grants(relative, 1, nullptr, 0, false, grants), EINVAL);
  EXPECT_EQ(grants.folder_count, 0);
  EXPECT_EQ(grants.file_count, 0);
}

// The root is the one folder whose canonical name ends in a slash. Putting another behind it
// before comparing would ask for paths starting with "//", which no canonical path does.
TEST_F(AttributeJudge, AGrantOfTheRootFolderReachesEveryFile) {
  const char* everything[] = {"/"};
  WritableGrants grants;
  ASSERT_EQ(prepare_writable_grants(everything, 1, nullptr, 0, false, grants), 0);
  ASSERT_NO_FATAL_FAILURE(reset());
  const Verdict verdict = judge_as_supervisor(
      -1, this_threads_call(__NR_fchmodat, {kAtCwd, address("kept/f"), kChangedMode}), grants);
  EXPECT_EQ(verdict.error, 0) << std::strerror(verdict.error);
  EXPECT_EQ(mode_of("kept/f"), kChangedMode);
}

// Every call that changes a file's mode, owner, times or extended
// attributes is handed to the judge; calls that only read them are not.
TEST(AttributeJudgeCalls, EveryCallThatChangesAFilesAttributesIsJudged) {
  const int changing[] = {
#ifdef __NR_chmod
      __NR_chmod,        __NR_chown,        __NR_lchown,    __NR_utime,     __NR_utimes,
      __NR_futimesat,
#endif
      __NR_fchmod,       __NR_fchmodat,     kFchmodat2,     __NR_fchown,    __NR_fchownat,
      __NR_utimensat,    __NR_setxattr,     __NR_lsetxattr, __NR_fsetxattr, __NR_removexattr,
      __NR_lremovexattr, __NR_fremovexattr, kSetxattrat,    kRemovexattrat,
  };
  // Judged as an attribute call, by the row of that very call.
  const auto judged_as_attribute = [](int nr) {
    const JudgedCall* row = judged_call(nr);
    return row != nullptr && row->judgement == Judgement::attribute && row->attribute != nullptr &&
           static_cast<int>(row->attribute->number) == nr;
  };
  // setxattrat and removexattrat belong here too: they need a row to be answered, even though that
  // answer is ENOSYS.
  for (const int nr : changing) EXPECT_TRUE(judged_as_attribute(nr)) << nr;
  const int reading[] = {__NR_read,      __NR_getxattr,   __NR_lgetxattr, __NR_fgetxattr,
                         __NR_listxattr, __NR_flistxattr, __NR_statx,     __NR_faccessat};
  // These must have no row of any kind, not merely one with another judgement.
  for (const int nr : reading) EXPECT_EQ(judged_call(nr), nullptr) << nr;
}

}  // namespace
}  // namespace zembric::platform::supervisor
