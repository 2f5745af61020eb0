#include "platform/inherited_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>

#include "util/error.hpp"

extern char** environ;

namespace zembric::platform {
namespace {

// Ignores SIGINT and SIGQUIT for as long as it lives.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~InterruptsIgnored() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

  bool was_ignored(int sig) const {
    return (sig == SIGINT ? interrupt_ : quit_).sa_handler == SIG_IGN;
  }

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

// The child being waited for, for the handler below; 0 when none.
std::atomic<pid_t> waited_child{0};

void pass_to_child(int sig) {
  // kill() is safe in a handler; the atomic is lock-free.
  if (const pid_t child = waited_child.load(); child > 0) ::kill(child, sig);
}

// Passes SIGHUP and SIGTERM on to the child for as long as it lives, so
// that this process does not end before the child does: the child, told,
// ends as it chooses (a chat settles its session first) and this process
// then ends with its status.
class EndingsPassedOn {
 public:
  EndingsPassedOn() {
    struct sigaction pass {};
    pass.sa_handler = pass_to_child;
    sigemptyset(&pass.sa_mask);
    pass.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &pass, &hangup_);
    ::sigaction(SIGTERM, &pass, &terminate_);
  }
  ~EndingsPassedOn() {
    waited_child.store(0);
    ::sigaction(SIGHUP, &hangup_, nullptr);
    ::sigaction(SIGTERM, &terminate_, nullptr);
  }
  EndingsPassedOn(const EndingsPassedOn&) = delete;
  EndingsPassedOn& operator=(const EndingsPassedOn&) = delete;

 private:
  struct sigaction hangup_ {};
  struct sigaction terminate_ {};
};

// Blocks SIGHUP and SIGTERM for as long as it lives, so that one that comes
// while the child starts waits until the child can be told of it.
class EndingsBlocked {
 public:
  EndingsBlocked() {
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGHUP);
    sigaddset(&endings, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &endings, &before_);
  }
  ~EndingsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingsBlocked(const EndingsBlocked&) = delete;
  EndingsBlocked& operator=(const EndingsBlocked&) = delete;

  const sigset_t& before() const { return before_; }

 private:
  sigset_t before_{};
};

}  // namespace

int run_inherited_child(const std::string& program, const std::vector<std::string>& args,
                        ProgramLookup lookup) {
  // Each argument reaches the child as one argv entry: no shell, no quoting.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The terminal's Ctrl-C and Ctrl-\ are the child's to handle, as the
  // shell's system() leaves them: this process only waits for its end.
  const InterruptsIgnored ignored;
  const EndingsPassedOn passed_on;
  std::optional<EndingsBlocked> blocked(std::in_place);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t restored;
  sigemptyset(&restored);
  for (const int sig : {SIGINT, SIGQUIT}) {
    if (!ignored.was_ignored(sig)) sigaddset(&restored, sig);
  }
  // The child starts with the signal mask this process had, and with the
  // default action for what is passed on (exec keeps no handler anyway).
  sigaddset(&restored, SIGHUP);
  sigaddset(&restored, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &restored);
  posix_spawnattr_setsigmask(&attributes, &blocked->before());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The three standard streams are shared; nothing else this process holds.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int failed =
      lookup == ProgramLookup::search_path
          ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
          : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw util::OsError(failed);
  waited_child.store(pid);
  // What came while it started is passed on now.
  blocked.reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) util::throw_os_error();
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int spawn_background_child(const std::string& program, const std::vector<std::string>& args,
                           int error_descriptor) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (error_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_descriptor, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A daemon that outlives this process must not keep its connections open
  // (nor the captured error file beyond its standard error).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int failed =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw util::OsError(failed);
  return pid;
}

bool reap_if_ended(int pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) != 0;
}

std::optional<int> exit_status_if_ended(int pid) {
  int status = 0;
  pid_t collected = 0;
  do {
    collected = waitpid(pid, &status, WNOHANG);
  } while (collected < 0 && errno == EINTR);
  if (collected == 0) return std::nullopt;
  if (collected < 0) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::filesystem::path current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
}

}  // namespace zembric::platform
