#include "platform/confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/confinement_steps.hpp"
#include "platform/no_link_open.hpp"
#include "platform/process_calls.hpp"
#include "util/error.hpp"
#include "util/owned_descriptor.hpp"

// The system's header may be older than the running kernel: the rights and
// scopes of later ABIs are defined here with the kernel's own values.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace zembric::platform {

namespace {

namespace fs = std::filesystem;

// The ruleset attribute as the newest ABI knows it; older kernels are given
// only the leading part they know.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

constexpr std::uint64_t kFirstAbiRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights a rule on a single file may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr std::uint64_t kWriteFileRights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
    LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Best effort as the kernel's documentation describes it: handle every right
// the offered ABI knows, so that none of them stays open by being unknown.
std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = kFirstAbiRights;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::size_t attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr bool kFilterKnown = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr bool kFilterKnown = true;
#else
constexpr std::uint32_t kArch = 0;
constexpr bool kFilterKnown = false;
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
  return sock_filter{code, yes, no, k};
}

constexpr std::uint32_t kDenied = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
constexpr std::uint32_t kLoadWord = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint32_t kEqual = BPF_JMP | BPF_JEQ | BPF_K;

#if defined(__x86_64__)
// x32 calls share this architecture's tag; their numbers carry this bit.
constexpr std::uint32_t kForeignCallBit = 0x40000000U;
#else
constexpr std::uint32_t kForeignCallBit = 0xFFFFFFFFU;
#endif

// Landlock does not cover the kernel's keyrings, where the user's session
// keeps secrets (Kerberos tickets, cached passphrases, a desktop's keys).
// The calls are refused as a container's default profile refuses them, so
// a program meets what it already meets in a container.
constexpr std::uint32_t kKeyringDenied = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// A call of another architecture (i386's socketcall, x32) would pass
// unseen: the process is killed.
constexpr std::array<sock_filter, 12> kCommonFilter = {{
    statement(kLoadWord, offsetof(seccomp_data, arch)),
    jump(kEqual, kArch, 1, 0),
    statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    statement(kLoadWord, offsetof(seccomp_data, nr)),
    jump(BPF_JMP | BPF_JGE | BPF_K, kForeignCallBit, 0, 1),
    statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    jump(kEqual, __NR_add_key, 0, 1),
    statement(BPF_RET | BPF_K, kKeyringDenied),
    jump(kEqual, __NR_request_key, 0, 1),
    statement(BPF_RET | BPF_K, kKeyringDenied),
    jump(kEqual, __NR_keyctl, 0, 1),
    statement(BPF_RET | BPF_K, kKeyringDenied),
}};

// Follows the common part when Unix sockets are barred. io_uring makes
// sockets without calling socket(). An unconnected datagram socket of a
// pair could send to any socket of the machine by its name (the journal's,
// a desktop's), and below Landlock's sixth version by an abstract name too:
// pairs of stream and sequenced sockets, connected for good, stay. The
// domain and type are ints: their low word (little-endian) is all the
// kernel reads. A call not judged here falls through to what follows.
constexpr std::array<sock_filter, 13> kUnixSocketFilter = {{
    jump(kEqual, __NR_io_uring_setup, 0, 1),
    statement(BPF_RET | BPF_K, kDenied),
    jump(kEqual, __NR_socket, 0, 3),
    statement(kLoadWord, offsetof(seccomp_data, args)),
    jump(kEqual, AF_UNIX, 0, 8),
    statement(BPF_RET | BPF_K, kDenied),
    jump(kEqual, __NR_socketpair, 0, 6),
    statement(kLoadWord, offsetof(seccomp_data, args)),
    jump(kEqual, AF_UNIX, 0, 4),
    statement(kLoadWord, offsetof(seccomp_data, args) + sizeof(std::uint64_t)),
    statement(BPF_ALU | BPF_AND | BPF_K, 0xF),  // the kernel's SOCK_TYPE_MASK
    jump(kEqual, SOCK_DGRAM, 0, 1),
    statement(BPF_RET | BPF_K, kDenied),
}};

// Landlock before its third version does not see truncate(2) by path, so a
// program could empty any file its user may write, inside its bounds or
// not. The call is refused there; a file the bounds let it open for writing
// still shrinks through its descriptor (ftruncate, O_TRUNC).
constexpr std::array<sock_filter, 2> kPathTruncateFilter = {{
    jump(kEqual, __NR_truncate, 0, 1),
    statement(BPF_RET | BPF_K, kDenied),
}};

// Nor does it see an open that truncates: the kernel empties the file of
// an open asking for O_TRUNC whatever the access mode, while Landlock judges
// a read-only open (and one of mode 3, which asks for neither) as a read. So
// there an open that truncates must ask to write, which Landlock judges;
// openat2, whose flags lie in memory a filter cannot read, is answered as
// unknown, and libraries fall back to openat. The flags are an int: their
// low word is all the kernel reads. A call judged here is allowed, since
// nothing later in the filter concerns it.
constexpr std::uint32_t kUnknownCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t kJumpAlways = BPF_JMP | BPF_JA;
constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);
constexpr std::array kOpenTruncateFilter = std::to_array<sock_filter>({
    jump(kEqual, __NR_openat2, 0, 1),
    statement(BPF_RET | BPF_K, kUnknownCall),
#ifdef __NR_open
    jump(kEqual, __NR_open, 0, 2),
    statement(kLoadWord, kFirstArgument + 1 * sizeof(std::uint64_t)),
    statement(kJumpAlways, 2),
#endif
    jump(kEqual, __NR_openat, 0, 7),
    statement(kLoadWord, kFirstArgument + 2 * sizeof(std::uint64_t)),
    // The flags: no O_TRUNC, or a write asked for, is allowed.
    jump(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 0, 4),
    statement(BPF_ALU | BPF_AND | BPF_K, O_ACCMODE),
    jump(kEqual, O_WRONLY, 2, 0),
    jump(kEqual, O_RDWR, 1, 0),
    statement(BPF_RET | BPF_K, kDenied),
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
});

constexpr sock_filter kAllowStatement = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
constexpr std::uint32_t kProcessRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// A process count per user is all the kernel offers without a cgroup of our
// own (which a daemon started from a shell does not get), and it counts
// every process and thread of the user in every namespace, so the bound is
// set above everything the machine runs now: a fork bomb stops within that
// many more, a parallel build never comes near it.
//
// Every task on the machine now, from the kernel's own count; 0 when it
// cannot be read.
rlim_t tasks_now() {
  const util::OwnedDescriptor file(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return 0;
  char text[256] = {};
  const ssize_t got = ::read(file.get(), text, sizeof text - 1);
  if (got <= 0) return 0;
  // "0.10 0.20 0.30 2/311 4242": the total after the slash.
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  return static_cast<rlim_t>(std::strtoull(slash + 1, nullptr, 10));
}

rlim_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return RLIM_INFINITY;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(size);
}

// `wanted`, but never above the hard limit already in force: the child
// cannot raise it once it holds no capability, nor should it.
rlimit bounded(int resource, rlim_t wanted) {
  rlimit current{};
  if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY) {
    wanted = std::min(wanted, current.rlim_max);
  }
  return rlimit{wanted, wanted};
}

using Descriptor = util::OwnedDescriptor;

// The place in /proc that `folder` holds, relative to it, when it holds
// one.
std::optional<std::string> in_proc(int folder) {
  struct statfs system {};
  if (::fstatfs(folder, &system) != 0 || system.f_type != PROC_SUPER_MAGIC) return std::nullopt;
  std::error_code error;
  const auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), error).string();
  const std::string_view proc = "/proc";
  if (error || !name.starts_with(proc)) return std::nullopt;
  if (name.size() == proc.size()) return std::string();
  if (name[proc.size()] != '/') return std::nullopt;
  return name.substr(proc.size() + 1);
}

// Grants `rights` beneath `path`; a path that does not exist is left out,
// and so, `with_no_link`, is one a link stands on: such a grant names where
// it lay when it was given, never where a link put there since leads. A
// grant in /proc is noted in `proc_grants`.
void add_rule(int ruleset, const fs::path& path, std::uint64_t rights, std::uint64_t handled,
              bool with_no_link, std::vector<ProcGrant>& proc_grants) {
  const Descriptor folder(with_no_link ? open_with_no_link(AT_FDCWD, path.c_str(), O_PATH)
                                       : ::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    throw util::Error("opening " + path.string(), std::make_exception_ptr(util::OsError(errno)));
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) util::throw_os_error();
  if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights & handled;
  rule.parent_fd = folder.get();
  if (rule.allowed_access == 0) return;
  if (::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    throw util::Error("granting " + path.string(), std::make_exception_ptr(util::OsError(errno)));
  }
  if (auto beneath = in_proc(folder.get())) {
    proc_grants.push_back(ProcGrant{std::move(*beneath), rule.allowed_access});
  }
}

}  // namespace

struct PreparedConfinement::Filter {
  std::vector<sock_filter> statements;
  sock_fprog program{};
};

namespace {

// Whether this process may start a child in a user and PID namespace of its
// own with its user and group mapped to themselves, as the supervisor starts
// a confined program: tried once, with a child that shares this memory until
// it ends (no copy of a large daemon).
struct NamespaceProbe {
  uid_t uid;
  gid_t gid;
};

int try_own_namespaces(void* argument) {
  const auto* probe = static_cast<const NamespaceProbe*>(argument);
  return write_identity_maps(probe->uid, probe->gid);
}

bool own_namespaces_allowed() {
  NamespaceProbe probe{::getuid(), ::getgid()};
  alignas(16) static char stack[16384];
  const pid_t pid =
      ::clone(try_own_namespaces, stack + sizeof stack,
              CLONE_VM | CLONE_VFORK | CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, &probe);
  if (pid < 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a filter can hand a call to another process to judge and then
// let it go on (SECCOMP_RET_USER_NOTIF with its continue answer: Linux 5.5,
// older than any Landlock).
bool user_notification_available() {
  std::uint32_t action = SECCOMP_RET_USER_NOTIF;
  return ::syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

}  // namespace

int kernel_landlock_abi() {
  const long abi =
      ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  const int offered = abi < 0 ? 0 : static_cast<int>(abi);
  // The tests' stand-in of an older kernel: it can only lower the ABI, and
  // never below the first one, so it cannot turn the confinement off. Only
  // whoever sets this process's environment sets it.
  if (const char* older = std::getenv(kOlderLandlockAbiVariable)) {
    int wanted = 0;
    const std::string_view text(older);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wanted);
    if (error == std::errc() && end == text.data() + text.size() && wanted >= 1 &&
        wanted < offered) {
      return wanted;
    }
  }
  return offered;
}

bool supervisor_judges_names() {
  const char* refused = std::getenv(kNoNameJudgeVariable);
  return refused == nullptr || std::string_view(refused) != "1";
}

ProcessIsolation kernel_process_isolation() {
  // The tests' stand-in of a kernel that refuses namespaces: like the ABI's,
  // it can only take a way away.
  const char* refused = std::getenv(kNoUserNamespacesVariable);
  if (refused == nullptr || std::string_view(refused) != "1") {
    static const bool namespaces = own_namespaces_allowed();
    if (namespaces) return ProcessIsolation::own_namespaces;
  }
  static const bool judged = user_notification_available();
  return judged ? ProcessIsolation::supervisor_judges : ProcessIsolation::none;
}

bool kernel_confinement_available() {
  return kFilterKnown && kernel_landlock_abi() >= 1;
}

PreparedConfinement PreparedConfinement::prepare(const Confinement& confinement) {
  return util::with_context("preparing the confinement", [&] {
    const int abi = kernel_landlock_abi();
    if (abi < 1) throw util::Error("this kernel offers no Landlock");
    RulesetAttr attr;
    attr.handled_access_fs = handled_rights(abi);
    if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    Descriptor ruleset(
        static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, attr_size(abi), 0)));
    if (ruleset.get() < 0) util::throw_os_error();
    const auto handled = attr.handled_access_fs;
    PreparedConfinement prepared;
    auto& in_proc = prepared.proc_grants_;
    const bool no_link = confinement.folders_with_no_link;
    for (const auto& folder : confinement.writable) {
      add_rule(ruleset.get(), folder, handled, handled, no_link, in_proc);
    }
    for (const auto& folder : confinement.readable) {
      add_rule(ruleset.get(), folder, kReadRights, handled, no_link, in_proc);
    }
    for (const auto& file : confinement.writable_files) {
      add_rule(ruleset.get(), file, kWriteFileRights, handled, false, in_proc);
    }
    if (!kFilterKnown) throw util::Error("no system call filter for this architecture");
    prepared.filter_ = std::make_unique<Filter>();
    auto& statements = prepared.filter_->statements;
    const auto add = [&](const auto& part) {
      statements.insert(statements.end(), std::begin(part), std::end(part));
    };
    add(kCommonFilter);
    if (abi < 3) {
      add(kPathTruncateFilter);
      add(kOpenTruncateFilter);
    }
    if (confinement.no_unix_sockets) {
      // Each part that follows starts from the call's number.
      statements.push_back(statement(kLoadWord, offsetof(seccomp_data, nr)));
      add(kUnixSocketFilter);
    }
    // Where neither a namespace of its own nor its supervisor's judgement
    // keeps the tree from the processes outside, the filter does, as far as
    // it can tell them apart: a call that names anything but the caller.
    if (kernel_process_isolation() == ProcessIsolation::none) {
      statements.push_back(statement(kLoadWord, offsetof(seccomp_data, nr)));
      std::array<sock_filter, kProcessCallsStatements> calls{};
      process_calls_statements(kProcessRefused, calls.data());
      add(calls);
    }
    statements.push_back(kAllowStatement);
    prepared.filter_->program.len = static_cast<unsigned short>(statements.size());
    prepared.filter_->program.filter = statements.data();
    prepared.limits_.processes =
        bounded(RLIMIT_NPROC, tasks_now() + confinement.processes_beyond_now);
    prepared.limits_.memory = bounded(RLIMIT_DATA, physical_memory());
    prepared.ruleset_fd_ = ruleset.release();
    return prepared;
  });
}

PreparedConfinement PreparedConfinement::prepare_hiding(const HiddenPaths& hidden, int abi) {
  return util::with_context("preparing what the program may not read", [&] {
    if (abi < 1) throw util::Error("this kernel offers no Landlock");
    // Both rights are the first ABI's: every kernel with Landlock refuses
    // them alike, and nothing else the user may do is handled.
    constexpr std::uint64_t kReadAndRun = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
    RulesetAttr attr;
    attr.handled_access_fs = kReadAndRun;
    Descriptor ruleset(
        static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, attr_size(1), 0)));
    if (ruleset.get() < 0) util::throw_os_error();
    for (const auto& grant : hiding_grants(hidden)) {
      // Opened as it was listed: an entry since replaced by a link, or by
      // another kind of entry, is granted nothing.
      const Descriptor entry(::open(grant.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (entry.get() < 0 || ::fstat(entry.get(), &info) != 0) continue;
      if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode) != grant.folder) continue;
      landlock_path_beneath_attr rule{};
      rule.allowed_access = kReadAndRun;
      rule.parent_fd = entry.get();
      if (::syscall(__NR_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) !=
          0) {
        throw util::Error("granting " + grant.path.string(),
                          std::make_exception_ptr(util::OsError(errno)));
      }
    }
    PreparedConfinement prepared;
    prepared.ruleset_fd_ = ruleset.release();
    return prepared;
  });
}

PreparedConfinement::PreparedConfinement(PreparedConfinement&& other) noexcept
    : ruleset_fd_(std::exchange(other.ruleset_fd_, -1)),
      filter_(std::move(other.filter_)),
      limits_(other.limits_),
      proc_grants_(std::move(other.proc_grants_)) {}

PreparedConfinement& PreparedConfinement::operator=(PreparedConfinement&& other) noexcept {
  if (this != &other) {
    if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
    ruleset_fd_ = std::exchange(other.ruleset_fd_, -1);
    filter_ = std::move(other.filter_);
    limits_ = other.limits_;
    proc_grants_ = std::move(other.proc_grants_);
  }
  return *this;
}

PreparedConfinement::~PreparedConfinement() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

int PreparedConfinement::apply_in_child() const noexcept {
  return apply_confinement_steps(ruleset_fd_, filter_ ? &filter_->program : nullptr, limits_);
}

const sock_fprog* PreparedConfinement::filter_program() const noexcept {
  return filter_ ? &filter_->program : nullptr;
}

}  // namespace zembric::platform
