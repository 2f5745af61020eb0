/*
 * Checks that a hidden line is read from the controlling terminal, without echo, and that having
 * no such terminal is a clear error. Each test forks a child that starts a new session, since a
 * controlling terminal belongs to a session. The child reports its result only through its exit
 * code; the parent checks that code and, in the second test, plays the person typing on the master
 * side of a pseudo-terminal.
 */
#include "platform/hidden_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/error.hpp"

namespace zembric::platform {
namespace {

// A child ended by a signal gives 128 plus its number, so signal 11 gives 139 and cannot pass for
// success. A failed wait gives -1, also never 0; an interrupted one is tried again.
int exit_status_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HiddenInput, WithoutATerminalFailsClearly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new session has no controlling terminal.
    ::setsid();
    try {
      read_hidden_line("Passphrase: ");
    } catch (const util::OsError& error) {
      // Each outcome has its own code: 0 for the expected ENXIO, 2 for another system error, 3 for
      // any other exception, 4 for a line read after all. _Exit skips the exit handlers and
      // buffered output copied from the parent.
      std::_Exit(error.errnum() == ENXIO ? 0 : 2);
    } catch (...) {
      std::_Exit(3);
    }
    std::_Exit(4);
  }
  EXPECT_EQ(exit_status_of(child), 0);
}

// Reads the master side until `needle` shows up or nothing comes for 10 s.
bool read_until(int master, std::string& seen, std::string_view needle) {
  while (seen.find(needle) == std::string::npos) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

TEST(HiddenInput, TypedTextIsNotEchoedAndEchoComesBack) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process
  // itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) std::_Exit(10);
    std::string line;
    try {
      line = read_hidden_line("Passphrase: ");
    } catch (...) {
      std::_Exit(11);
    }
    termios after{};
    if (::tcgetattr(slave, &after) != 0 || (after.c_lflag & ECHO) == 0) std::_Exit(12);
    std::_Exit(line == "hunter2 x" ? 0 : 13);
  }
  std::string seen;
  // Typing has to wait for the prompt: text sent while echo is still on would be echoed and fail
  // the last check.
  ASSERT_TRUE(read_until(master, seen, "Passphrase: ")) << seen;
  ASSERT_EQ(::write(master, "hunter2 x\n", 10), 10);
  const int status = exit_status_of(child);
  // Whatever the terminal printed after the prompt.
  pollfd ready{master, POLLIN, 0};
  // The child has ended, so its output is already there and polling need not wait.
  while (::poll(&ready, 1, 0) > 0) {
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
}

}  // namespace
}  // namespace zembric::platform
