#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/confinement_steps.hpp"
#include "platform/inherited_child.hpp"
#include "platform/local_stream_socket.hpp"
#include "platform/supervisor_launch.hpp"
#include "platform/supervisor_program.hpp"
#include "util/error.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

// The program to execute: argv[0] as given when it names a path, else the
// first executable match on the child's PATH.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  const auto path = path_of(env);
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const auto folder = path.substr(start, end - start);
    if (!folder.empty()) {
      const auto candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
        return candidate;
      }
    }
    start = end + 1;
  }
  throw util::OsError(ENOENT);
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) util::throw_os_error();
  pipe.read = fds[0];
  pipe.write = fds[1];
}

int take(int& fd) {
  const int out = fd;
  fd = -1;
  return out;
}

ExitStatus status_from_wait(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

[[noreturn]] void report_and_exit(int error_fd, ChildStep step) {
  const ChildFailure failure{step, errno};
  (void)!::write(error_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void throw_child_failure(const ChildFailure& failure, const std::string& folder) {
  const util::OsError cause(failure.error);
  switch (failure.step) {
    case ChildStep::exec:
      throw cause;
    case ChildStep::session:
      throw util::Error("starting a new session", std::make_exception_ptr(cause));
    case ChildStep::group:
      throw util::Error("creating its process group", std::make_exception_ptr(cause));
    case ChildStep::death_signal:
      throw util::Error("arming its parent-death signal", std::make_exception_ptr(cause));
    case ChildStep::streams:
      throw util::Error("connecting its standard streams", std::make_exception_ptr(cause));
    case ChildStep::folder:
      throw util::Error("entering the working folder " + folder, std::make_exception_ptr(cause));
    case ChildStep::confinement:
      throw util::Error("confining it", std::make_exception_ptr(cause));
    case ChildStep::supervisor:
      throw util::Error("setting up its supervisor", std::make_exception_ptr(cause));
    case ChildStep::supervisor_start:
      throw util::Error("starting its supervisor " + supervisor_program().string(),
                        std::make_exception_ptr(cause));
    case ChildStep::namespaces:
      throw util::Error("giving it a user and PID namespace of its own",
                        std::make_exception_ptr(cause));
  }
  throw cause;
}

// The highest descriptor number the child could have inherited, plus one:
// read before the fork, since the child may not call what reads it.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Whatever else this process holds open (its connection to the service, the
// pipe's accepted clients, another child's pipes, a descriptor a library
// opened without close-on-exec) is no business of the program. Marked
// close-on-exec rather than closed, so that the failure report stays open
// until the exec itself; a kernel without that flag gets the descriptors
// closed one by one, all but the report's.
void close_inherited_descriptors(int error_fd, int limit) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != error_fd) ::close(fd);
  }
}

[[noreturn]] void fail_step(int error_fd, ChildStep step) {
  report_and_exit(error_fd, step);
}

void connect_streams(const std::array<int, 3>& stdio, int null_fd, int error_fd) {
  for (int target = 0; target < 3; ++target) {
    const int source = stdio[target] == -2 ? null_fd : stdio[target];
    if (source >= 0 && ::dup2(source, target) < 0) fail_step(error_fd, ChildStep::streams);
  }
}

// The program's own start: usual signal dispositions, its folder, the
// confinement last (nothing before needs a right it withholds), the exec.
[[noreturn]] void start_program(const char* program, char* const* argv, char* const* envp,
                                const char* folder, int error_fd,
                                const PreparedConfinement* confinement) {
  // A daemon ignores SIGPIPE and may block signals on its threads; the
  // program must start with the usual dispositions.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (folder != nullptr && ::chdir(folder) != 0) fail_step(error_fd, ChildStep::folder);
  if (confinement != nullptr) {
    const int error = confinement->apply_in_child();
    if (error != 0) {
      errno = error;
      fail_step(error_fd, ChildStep::confinement);
    }
  }
  ::execve(program, argv, envp);
  report_and_exit(error_fd, ChildStep::exec);
}

// Only async-signal-safe calls between fork and exec: the parent has threads.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* folder, const std::array<int, 3>& stdio, int null_fd,
                             bool detached, pid_t parent, int error_fd, int fd_limit,
                             const PreparedConfinement* confinement) {
  if (detached) {
    if (::setsid() < 0) fail_step(error_fd, ChildStep::session);
  } else {
    if (::setpgid(0, 0) != 0) fail_step(error_fd, ChildStep::group);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(error_fd, ChildStep::death_signal);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  connect_streams(stdio, null_fd, error_fd);
  close_inherited_descriptors(error_fd, fd_limit);
  start_program(program, argv, envp, folder, error_fd, confinement);
}

// The launch record the supervisor reads (supervisor_launch.hpp), in a
// memory file: neither the program's environment nor its filter passes
// through the supervisor's own arguments or environment.
util::OwnedDescriptor make_launch_record(const std::string& program,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env,
                                         const std::string& folder, const Confinement* grants,
                                         const PreparedConfinement* confinement,
                                         std::optional<ProcessIsolation> isolation) {
  SupervisorLaunch head;
  // Names not there yet are the supervisor's to keep only where it judges
  // the calls by name: no bind can keep them. With namespaces the binds
  // keep the rest, so a run is judged by name only where it is given such
  // names; the others cost what they cost bare.
  const bool names_not_there = grants != nullptr && !grants->kept_not_there.empty();
  const bool names_judged = supervisor_judges_names() &&
                            (isolation == ProcessIsolation::supervisor_judges ||
                             (isolation == ProcessIsolation::own_namespaces && names_not_there));
  const sock_fprog* filter = confinement ? confinement->filter_program() : nullptr;
  if (confinement && confinement->descriptor() >= 0) head.flags |= kLaunchRuleset;
  if (isolation == ProcessIsolation::own_namespaces) head.flags |= kLaunchOwnNamespaces;
  if (isolation == ProcessIsolation::supervisor_judges) head.flags |= kLaunchJudgeProcessCalls;
  if (names_judged) head.flags |= kLaunchJudgeNames;
  if (isolation && *isolation != ProcessIsolation::none) head.flags |= kLaunchJudgeAttributes;
  if (!folder.empty()) head.flags |= kLaunchFolder;
  if (grants && grants->folders_with_no_link) head.flags |= kLaunchFoldersWithNoLink;
  head.filter_length = filter ? filter->len : 0;
  if (confinement) {
    head.max_processes = confinement->limits().processes.rlim_max;
    head.max_memory = confinement->limits().memory.rlim_max;
  }
  head.argument_count = static_cast<std::uint32_t>(argv.size());
  head.environment_count = static_cast<std::uint32_t>(env.size());
  if (grants) {
    head.writable_folder_count = static_cast<std::uint32_t>(grants->writable.size());
    head.writable_file_count = static_cast<std::uint32_t>(grants->writable_files.size());
    head.kept_count = static_cast<std::uint32_t>(
        grants->kept.size() + (names_judged ? grants->kept_not_there.size() : 0));
  }
  const std::vector<ProcGrant> no_proc_grants;
  const auto& proc_grants = confinement ? confinement->proc_grants() : no_proc_grants;
  head.proc_grant_count = static_cast<std::uint32_t>(proc_grants.size());
  std::string record(reinterpret_cast<const char*>(&head), sizeof head);
  if (filter) {
    record.append(reinterpret_cast<const char*>(filter->filter), filter->len * sizeof(sock_filter));
  }
  for (const auto& grant : proc_grants) {
    record.append(reinterpret_cast<const char*>(&grant.rights), sizeof grant.rights);
  }
  const auto add = [&](const std::string& text) {
    record.append(text);
    record.push_back('\0');
  };
  add(program);
  if (!folder.empty()) add(folder);
  for (const auto& each : argv) add(each);
  for (const auto& each : env) add(each);
  if (grants) {
    for (const auto& each : grants->writable) add(each.string());
    for (const auto& each : grants->writable_files) add(each.string());
  }
  for (const auto& grant : proc_grants) add(grant.beneath);
  if (grants) {
    for (const auto& each : grants->kept) add(each.string());
    if (names_judged) {
      for (const auto& each : grants->kept_not_there) add(each.string());
    }
  }

  util::OwnedDescriptor memory(
      static_cast<int>(::syscall(SYS_memfd_create, "launch", MFD_CLOEXEC)));
  if (memory.get() < 0) util::throw_os_error();
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::write(memory.get(), record.data() + written, record.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) util::throw_os_error();
    written += static_cast<std::size_t>(n);
  }
  return memory;
}

// Puts the failure report, the launch record and the ruleset (-1 for none)
// at the supervisor's descriptors 3, 4 and 5, open across the exec; each is
// first lifted above them so that none overwrites another.
void place_descriptors(std::array<int, 3> sources, int error_fd) {
  for (auto& fd : sources) {
    if (fd < 0) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, kSupervisorRulesetFd + 1);
    if (fd < 0) fail_step(error_fd, ChildStep::streams);
  }
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && ::dup2(sources[i], kSupervisorReportFd + i) < 0) {
      fail_step(error_fd, ChildStep::streams);
    }
  }
}

// The supervisor's start, in the vfork child: its group, its death signal
// (SIGTERM, which it answers by ending all it started), the descriptors it
// is told to expect, the exec. Signals stay blocked: it takes them with
// sigwaitinfo.
[[noreturn]] void exec_supervisor(const char* supervisor, const std::array<int, 3>& stdio,
                                  int null_fd, pid_t parent, int error_fd, int fd_limit,
                                  int launch_fd, int ruleset_fd) {
  if (::setpgid(0, 0) != 0) fail_step(error_fd, ChildStep::group);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_step(error_fd, ChildStep::death_signal);
  if (::getppid() != parent) ::_exit(127);
  connect_streams(stdio, null_fd, error_fd);
  place_descriptors({error_fd, launch_fd, ruleset_fd}, error_fd);
  // Everything above the supervisor's own descriptors, the lifted copies too.
  constexpr unsigned kFirstOther = kSupervisorRulesetFd + 1;
  if (::syscall(SYS_close_range, kFirstOther, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = kFirstOther; fd < fd_limit; ++fd) ::close(fd);
  }
  char* const argv[] = {const_cast<char*>(kSupervisorProgram), nullptr};
  char* const envp[] = {nullptr};
  ::execve(supervisor, argv, envp);
  report_and_exit(kSupervisorReportFd, ChildStep::supervisor_start);
}
// The death signal fires when the *thread* that forked ends, not the
// process. Runtime and pool threads come and go, so every fork happens on one
// thread that lives as long as the process.
//
// The child is made with vfork: it borrows this process's memory until it
// has started its program, instead of a copy of every page table, and this
// thread waits meanwhile. A copy costs milliseconds on a busy machine, and a
// model tool's start is what the user waits for. The child only makes
// async-signal-safe calls on its own stack frames and never returns; and
// since no signal handler may run in it while it shares the memory, this
// thread blocks all signals (the child unblocks them after resetting every
// handler). A supervisor is a program of its own started the same way (the
// supervisor program keeps signals blocked and takes them itself).
class ForkThread {
 public:
  static ForkThread& instance() {
    // Never destroyed: it must outlive every child.
    static auto* thread = new ForkThread();
    return *thread;
  }

  pid_t fork_with(const std::function<void()>& in_child) {
    std::lock_guard one_at_a_time(call_mutex_);
    std::unique_lock lock(mutex_);
    job_ = &in_child;
    result_.reset();
    ready_.notify_all();
    ready_.wait(lock, [this] { return result_.has_value(); });
    if (*result_ < 0) throw util::OsError(error_);
    return *result_;
  }

 private:
  ForkThread() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return job_ != nullptr; });
      const pid_t pid = ::vfork();
      if (pid == 0) (*job_)();  // does not return
      error_ = errno;
      result_ = pid;
      job_ = nullptr;
      ready_.notify_all();
    }
  }

  std::mutex call_mutex_;
  std::mutex mutex_;
  std::condition_variable ready_;
  const std::function<void()>* job_ = nullptr;
  std::optional<pid_t> result_;
  int error_ = 0;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal)
    return "killed by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
  return "unknown status";
}

std::string CapturedOutput::joined(const std::string& marker) const {
  return truncated() ? head + marker + tail : head + tail;
}

ChildProcess ChildProcess::spawn(const asio::any_io_executor& executor, const ChildSpec& spec) {
  const std::string name = spec.argv.empty() ? std::string() : spec.argv.front();
  return util::with_context("starting " + name, [&] {
    if (spec.argv.empty()) throw util::Error("no program given");
    if (spec.ends_whole && spec.detached) throw util::Error("a detached child cannot end whole");
    // The supervisor finds what is left through this list.
    if (spec.ends_whole && ::access("/proc/thread-self/children", R_OK) != 0) {
      throw util::Error("this kernel does not list a process's children",
                        std::make_exception_ptr(util::OsError(errno)));
    }
    // A child that exits without reading its input must give a write error,
    // not kill this process.
    if (spec.stdin_mode == ChildStdio::pipe) ignore_broken_pipe_signal();
    const auto env_text = spec.environment.entries();
    const auto program = resolve_program(name, env_text);

    std::vector<char*> args;
    for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const std::string folder = spec.working_folder ? spec.working_folder->string() : "";
    std::optional<PreparedConfinement> confinement;
    if (spec.confinement) {
      confinement = PreparedConfinement::prepare(*spec.confinement);
    } else if (spec.hidden) {
      confinement = PreparedConfinement::prepare_hiding(*spec.hidden);
    }

    Pipe in, out, err, report;
    const ChildStdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    Pipe* pipes[3] = {&in, &out, &err};
    std::array<int, 3> stdio{-1, -1, -1};
    bool needs_null = false;
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == ChildStdio::pipe) {
        make_pipe(*pipes[i]);
        stdio[i] = i == 0 ? pipes[i]->read : pipes[i]->write;
      } else if (modes[i] == ChildStdio::null) {
        stdio[i] = -2;
        needs_null = true;
      }
    }
    util::OwnedDescriptor null_file;
    if (needs_null) {
      null_file.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_file) util::throw_os_error();
    }
    const int null_fd = null_file.get();
    make_pipe(report);

    const pid_t parent = ::getpid();
    const int limit = descriptor_limit();
    const char* const folder_text = folder.empty() ? nullptr : folder.c_str();
    const auto* const confined = confinement ? &*confinement : nullptr;
    // What keeps a confined tree from the processes outside it, a namespace
    // of its own or else the supervisor's judgement, and from the attributes
    // of files it may not write, the supervisor's judgement: only the
    // supervisor can give them. A program kept only from what is hidden
    // runs as this process does.
    const std::optional<ProcessIsolation> isolation =
        spec.confinement && !spec.detached ? std::optional(kernel_process_isolation())
                                           : std::nullopt;
    const bool supervised = spec.ends_whole || (isolation && *isolation != ProcessIsolation::none);
    util::OwnedDescriptor launch(-1);
    if (supervised) {
      launch =
          make_launch_record(program, spec.argv, env_text, folder,
                             spec.confinement ? &*spec.confinement : nullptr, confined, isolation);
    }
    const std::string supervisor = supervised ? supervisor_program().string() : program;
    const std::function<void()> in_child = [&] {
      if (supervised) {
        exec_supervisor(supervisor.c_str(), stdio, null_fd, parent, report.write, limit,
                        launch.get(), confined ? confined->descriptor() : -1);
      }
      exec_child(program.c_str(), args.data(), env.data(), folder_text, stdio, null_fd,
                 spec.detached, parent, report.write, limit, confined);
    };
    const pid_t pid = ForkThread::instance().fork_with(in_child);
    null_file.reset();
    // Avoid a race with the child's own setpgid: the group must exist before
    // anyone signals it.
    if (!spec.detached) ::setpgid(pid, pid);
    ::close(take(report.write));

    ChildProcess child;
    child.pid_ = pid;
    child.detached_ = spec.detached;
    child.supervised_ = supervised;
    ChildFailure failure{};
    ssize_t got;
    do {
      got = ::read(report.read, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof failure) {
      child.reap_blocking();
      child.pid_ = -1;  // reaped: its id may already belong to someone else
      throw_child_failure(failure, folder);
    }

    if (modes[0] == ChildStdio::pipe) child.stdin_.emplace(executor, take(in.write));
    if (modes[1] == ChildStdio::pipe) child.stdout_.emplace(executor, take(out.read));
    if (modes[2] == ChildStdio::pipe) child.stderr_.emplace(executor, take(err.read));
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (watch < 0) util::throw_os_error();
    child.exit_watch_.emplace(executor, watch);
    return child;
  });
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      detached_(other.detached_),
      supervised_(other.supervised_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_watch_(std::move(other.exit_watch_)) {
  other.stdin_.reset();
  other.stdout_.reset();
  other.stderr_.reset();
  other.exit_watch_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    detached_ = other.detached_;
    supervised_ = other.supervised_;
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_watch_ = std::move(other.exit_watch_);
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
    other.exit_watch_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ < 0) return;
  if (detached_) {
    // Meant to outlive us; reaped here only if it has already ended.
    try_wait();
  } else {
    kill_group();
  }
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  exit_watch_.reset();
  pid_ = -1;
}

void ChildProcess::reap_blocking() {
  if (status_ || pid_ < 0) return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? status_from_wait(status) : ExitStatus{};
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = status_from_wait(status);
  if (got < 0 && errno == ECHILD) status_ = ExitStatus{};
  return status_;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  while (!try_wait()) {
    co_await exit_watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::use_awaitable);
  }
  co_return *status_;
}

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return std::nullopt;
}

ExitStatus ChildProcess::kill_group() {
  if (pid_ < 0) return ExitStatus{};
  if (supervised_) {
    // Killed, the supervisor would leave the program's leftovers to init:
    // it is asked to end them all, which it does before its own exit. Not
    // reaped yet, its id is still its own.
    if (!status_) {
      ::kill(pid_, SIGTERM);
      // A stopped supervisor would keep SIGTERM pending for ever.
      ::kill(pid_, SIGCONT);
      if (!ends_within(kSupervisorGrace)) {
        // Stopped again, or stuck: SIGKILL ends it whatever its state. Its
        // namespace's reaper has it as death signal, so a program in one
        // ends with the whole namespace.
        ::kill(pid_, SIGKILL);
      }
    }
  } else {
    // The group outlives its leader while any member lives, so the id is not
    // reused for another group before its last member is gone.
    ::kill(detached_ ? pid_ : -pid_, SIGKILL);
  }
  reap_blocking();
  return *status_;
}

bool ChildProcess::ends_within(std::chrono::milliseconds limit) {
  if (!exit_watch_) return true;
  pollfd ended{exit_watch_->native_handle(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int got = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return true;
  }
}

namespace {

void keep(CapturedOutput& into, const CaptureLimit& limit, const char* data, std::size_t size) {
  into.total_bytes += size;
  const std::size_t head_cap = limit.keep_tail ? limit.max_bytes / 2 : limit.max_bytes;
  const std::size_t to_head = std::min(size, head_cap - std::min(head_cap, into.head.size()));
  into.head.append(data, to_head);
  if (!limit.keep_tail) return;
  const std::size_t tail_cap = limit.max_bytes - head_cap;
  into.tail.append(data + to_head, size - to_head);
  if (into.tail.size() > tail_cap) into.tail.erase(0, into.tail.size() - tail_cap);
}

asio::awaitable<void> read_into(asio::posix::stream_descriptor* pipe, CaptureLimit limit,
                                CapturedOutput& into) {
  if (pipe == nullptr) co_return;
  std::array<char, 16384> buffer;
  for (;;) {
    boost::system::error_code error;
    const auto got = co_await pipe->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    keep(into, limit, buffer.data(), got);
    if (error == asio::error::eof) co_return;
    if (error) throw boost::system::system_error(error);
  }
}

// What the child wrote before it was killed and nobody read yet: read
// without waiting, up to a bound (a writer outside its group may go on).
void read_what_is_left(asio::posix::stream_descriptor* pipe, CaptureLimit limit,
                       CapturedOutput& into) {
  if (pipe == nullptr || !pipe->is_open()) return;
  const int fd = pipe->native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  std::array<char, 16384> buffer;
  for (int reads = 0; reads < 256;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    keep(into, limit, buffer.data(), static_cast<std::size_t>(got));
    ++reads;
  }
}

asio::awaitable<void> feed_stdin(ChildProcess& child, std::string input,
                                 EarlyStdinClose early_close) {
  auto* pipe = child.stdin_pipe();
  if (pipe == nullptr) co_return;
  if (!input.empty()) {
    boost::system::error_code error;
    co_await asio::async_write(*pipe, asio::buffer(input),
                               asio::redirect_error(asio::use_awaitable, error));
    const bool reader_gone =
        error == asio::error::broken_pipe || error == asio::error::connection_reset;
    if (error && !(reader_gone && early_close == EarlyStdinClose::dropped)) {
      throw StdinWriteError(error.category() == boost::system::system_category()
                                ? util::os_error_message(error.value())
                                : error.message());
    }
  }
  child.close_stdin();
}

// When one branch of the joined reads and write fails, the others are
// cancelled and may fail too; Asio then wraps the first branch's error in
// `multiple_exceptions`. The first one is the cause (a write the child
// refused, say), and callers tell causes apart by type.
std::exception_ptr first_failure(std::exception_ptr failure) {
  for (;;) {
    try {
      std::rethrow_exception(failure);
    } catch (const asio::multiple_exceptions& several) {
      failure = several.first_exception();
    } catch (...) {
      return failure;
    }
  }
}

}  // namespace

asio::awaitable<CapturedOutput> read_capped(asio::posix::stream_descriptor& pipe,
                                            CaptureLimit limit) {
  CapturedOutput out;
  co_await read_into(&pipe, limit, out);
  co_return out;
}

asio::awaitable<void> write_and_close_stdin(ChildProcess& child, std::string input,
                                            EarlyStdinClose early_close) {
  co_await feed_stdin(child, std::move(input), early_close);
}

asio::awaitable<ChildRun> run_child(ChildProcess& child, std::string input, CaptureLimit out_limit,
                                    CaptureLimit err_limit,
                                    std::optional<std::chrono::milliseconds> limit,
                                    EarlyStdinClose early_close,
                                    std::optional<asio::awaitable<void>> stop) {
  ChildRun run;
  // Kept as a value: a select branch that throws would leave the select
  // waiting for the time limit.
  std::exception_ptr failure;
  auto everything = [&]() -> asio::awaitable<void> {
    try {
      co_await (feed_stdin(child, std::move(input), early_close) &&
                read_into(child.stdout_pipe(), out_limit, run.out) &&
                read_into(child.stderr_pipe(), err_limit, run.err));
      run.status = co_await child.wait();
    } catch (...) {
      failure = first_failure(std::current_exception());
    }
  };
  if (!limit && !stop) {
    co_await everything();
    if (failure) std::rethrow_exception(failure);
    co_return run;
  }
  if (limit && limit->count() <= 0) {
    // No time at all: a child that happens to end at once has still outrun it.
    run.timed_out = true;
    run.status = child.kill_group();
    co_return run;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  std::size_t ended_by = 0;
  if (stop) {
    auto outcome =
        co_await (everything() || timer.async_wait(asio::use_awaitable) || std::move(*stop));
    ended_by = outcome.index();
  } else {
    auto outcome = co_await (everything() || timer.async_wait(asio::use_awaitable));
    ended_by = outcome.index();
  }
  if (ended_by != 0) {
    run.timed_out = ended_by == 1;
    run.stopped = ended_by == 2;
    run.status = child.kill_group();
    read_what_is_left(child.stdout_pipe(), out_limit, run.out);
    read_what_is_left(child.stderr_pipe(), err_limit, run.err);
  } else if (failure) {
    std::rethrow_exception(failure);
  }
  co_return run;
}

}  // namespace zembric::platform
