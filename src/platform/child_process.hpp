#pragma once
// Child processes: started from an argument vector (never through a shell),
// each in its own process group so that a time-out or a drop kills the child
// and everything it started that stayed in the group (a child that ends
// whole: everything it started). Children die with the thread that started them
// (PR_SET_PDEATHSIG), so a daemon that dies leaves none behind. Standard
// input, output and error are pipes the coroutines can await, /dev/null, or
// this process's own.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_environment.hpp"
#include "platform/confinement.hpp"
#include "util/error.hpp"

namespace zembric::platform {

enum class ChildStdio { pipe, null, inherit };

struct ChildSpec {
  // argv[0] without a '/' is looked up in the child's PATH.
  std::vector<std::string> argv;
  ChildEnvironment environment;
  std::optional<std::filesystem::path> working_folder;
  ChildStdio stdin_mode = ChildStdio::pipe;
  ChildStdio stdout_mode = ChildStdio::pipe;
  ChildStdio stderr_mode = ChildStdio::pipe;
  // A new session instead of a process group, and no death signal: for a
  // background process meant to outlive its starter.
  bool detached = false;
  // Put on right before the exec, so the program and all it starts are
  // bounded by it; the spawn fails when the kernel cannot confine.
  std::optional<Confinement> confinement;
  // Without a confinement: what the program, otherwise as free as this
  // process, may neither read nor run (hidden_paths.hpp), put on the same
  // way; the spawn fails when the kernel cannot hide it.
  std::optional<HiddenPaths> hidden;
  // Everything the program starts ends with it, whatever process group or
  // session it moved to: when the program exits, at a time-out and on a drop,
  // before this process sees the end. A process group cannot promise that, so
  // a supervisor stands between this process and the program (the child this
  // process sees), adopts whatever the program leaves behind and kills it.
  // The supervisor is a small program of its own (zembric-supervisor, beside
  // this program), so this process is never copied. A confined program
  // gets a user and PID namespace of its own, or else the supervisor judges
  // each call of its tree that names another process
  // (kernel_process_isolation); and the supervisor makes the calls that
  // change a file's attributes for it: it is supervised then too. Not for a
  // detached child.
  bool ends_whole = false;
};

struct ExitStatus {
  std::optional<int> code;    // set for a normal exit
  std::optional<int> signal;  // set for a death by signal

  bool success() const { return code == 0; }
  // "exit status 3" or "killed by signal 9 (Killed)".
  std::string describe() const;
};

// What a capped read kept: the first bytes and, for the head-and-tail form,
// the last bytes, of `total_bytes` read in all.
struct CapturedOutput {
  std::string head;
  std::string tail;
  std::uint64_t total_bytes = 0;

  bool truncated() const { return total_bytes > head.size() + tail.size(); }
  // head, then `marker` when bytes were dropped, then tail.
  std::string joined(const std::string& marker = "") const;
};

struct CaptureLimit {
  std::size_t max_bytes = 1 << 20;
  // Keep the first max_bytes, or the first and last max_bytes / 2 each.
  bool keep_tail = false;
};

class ChildProcess {
 public:
  // Starts the child. Pipes are bound to `executor`. Throws util::Error
  // ("starting <program>") with the OS error as cause when the program cannot
  // be found or executed.
  static ChildProcess spawn(const boost::asio::any_io_executor& executor, const ChildSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group and reaps the child (kill on drop).
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; nothing for a stream not piped or closed.
  boost::asio::posix::stream_descriptor* stdin_pipe() { return opt_ptr(stdin_); }
  boost::asio::posix::stream_descriptor* stdout_pipe() { return opt_ptr(stdout_); }
  boost::asio::posix::stream_descriptor* stderr_pipe() { return opt_ptr(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // The exit status once the child has ended, reaping it; nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end and reaps it.
  boost::asio::awaitable<ExitStatus> wait();
  // As wait(), but nothing when `limit` passes first (the child keeps running).
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // SIGKILL to the whole process group (for a child that ends whole: the
  // program and all it started, wherever they went), then reaps the child.
  // Returns its status (an already reaped child's, when it had ended). Never
  // waits without bound: a supervisor that does not end within a grace
  // (stopped, say) is killed.
  ExitStatus kill_group();

 private:
  ChildProcess() = default;
  template <class T>
  static T* opt_ptr(std::optional<T>& o) {
    return o ? &*o : nullptr;
  }
  void reap_blocking();
  void release();
  // Whether the child ends within `limit` (not reaped); true when it cannot
  // be watched.
  bool ends_within(std::chrono::milliseconds limit);

  // How long a supervisor asked to end everything gets before it is killed
  // itself: it ends a large tree in far less, and only a stopped or stuck
  // one takes longer.
  static constexpr std::chrono::milliseconds kSupervisorGrace{5000};

  pid_t pid_ = -1;
  bool detached_ = false;
  bool supervised_ = false;
  std::optional<ExitStatus> status_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_;
  std::optional<boost::asio::posix::stream_descriptor> stdout_;
  std::optional<boost::asio::posix::stream_descriptor> stderr_;
  // Becomes readable when the child ends.
  std::optional<boost::asio::posix::stream_descriptor> exit_watch_;
};

// Reads `pipe` to its end, keeping what `limit` allows and counting the rest.
boost::asio::awaitable<CapturedOutput> read_capped(boost::asio::posix::stream_descriptor& pipe,
                                                   CaptureLimit limit);

// What a child that closes its standard input before taking all of it means.
enum class EarlyStdinClose {
  dropped,  // not an error: the rest of the input is dropped
  error,    // a failed write like any other (StdinWriteError)
};

// Writing the child's standard input failed; the message is the system's
// ("Broken pipe (os error 32)").
class StdinWriteError : public util::Error {
 public:
  using util::Error::Error;
};

// Writes `input` and closes the child's standard input.
boost::asio::awaitable<void> write_and_close_stdin(
    ChildProcess& child, std::string input, EarlyStdinClose early_close = EarlyStdinClose::dropped);

struct ChildRun {
  ExitStatus status;
  CapturedOutput out;
  CapturedOutput err;
  bool timed_out = false;  // killed with its group at the limit
  bool stopped = false;    // killed with its group when `stop` completed
};

// Feeds `input` while draining standard output and error (a child that talks
// before it reads cannot deadlock), then waits for the exit. When `limit`
// passes first the whole group is killed and reaped; the result says so and
// holds what was read until then. So it is when `stop` completes first: the
// caller no longer wants the child. Streams that are not pipes are skipped. A
// failed input write throws StdinWriteError.
boost::asio::awaitable<ChildRun> run_child(
    ChildProcess& child, std::string input, CaptureLimit out_limit, CaptureLimit err_limit,
    std::optional<std::chrono::milliseconds> limit,
    EarlyStdinClose early_close = EarlyStdinClose::dropped,
    std::optional<boost::asio::awaitable<void>> stop = std::nullopt);

}  // namespace zembric::platform
