/*
 * Hands a web address to an opener program run as a child process and reports whether it
 * succeeded. The address and the display are checked first, so a refused call starts nothing;
 * after that the calling thread waits for the child's exit status.
 */
#include "platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/utf8.hpp"

extern char** environ;

namespace zembric::platform {
namespace {

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool is_browsable_url(std::string_view url) {
  std::size_t rest = 0;
  if (util::starts_with_ignoring_ascii_case(url, "https://")) {
    rest = 8;
  } else if (util::starts_with_ignoring_ascii_case(url, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() == rest) return false;
  for (const char c : url) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool display_available() {
  return set_and_not_empty("DISPLAY") || set_and_not_empty("WAYLAND_DISPLAY");
}

bool open_in_browser(std::string_view url) {
  if (!is_browsable_url(url) || !display_available()) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Without this the child would inherit each descriptor this process opened without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zembric::platform
