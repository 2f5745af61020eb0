#pragma once
// A private D-Bus session with a real GNOME Keyring behind it, for tests of
// the Secret Service backend: dbus-run-session runs a small shell script that
// starts gnome-keyring-daemon (its files under the given home folder), prints
// the bus address and then waits on its standard input. Closing that input
// ends the script, and dbus-run-session takes the bus (and with it the
// keyring daemon) down.
//
// Header-only so that the core tests can use the same real peer.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace zembric::test {

class SecretServiceSession {
 public:
  enum class Keyring {
    // A login keyring unlocked with a password given on standard input (made
    // when the home folder has none yet).
    unlocked,
    // The daemon started without a password: an existing login keyring stays
    // locked, and none is made when there is none.
    locked,
  };

  // Whether the tools are installed; tests skip otherwise.
  static bool tools_available() {
    return on_path("dbus-run-session") && on_path("gnome-keyring-daemon");
  }

  // Starts the session and returns once the keyring daemon answers on it.
  // Throws std::runtime_error when the session cannot be started.
  SecretServiceSession(const std::filesystem::path& home, Keyring keyring) {
    namespace fs = std::filesystem;
    // A runtime folder of its own: the keyring daemon of an earlier session
    // on the same home can outlive its bus for a moment, and a new daemon
    // that finds its control socket there hands over to it instead of
    // serving the new bus.
    static int sessions = 0;
    const fs::path runtime = home / ("run-" + std::to_string(++sessions));
    runtime_ = runtime.string();
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // Nothing of the session may hold the test's own output open: a keyring
    // daemon that lingers would keep CTest waiting for the end of it.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const char* script =
        "if [ \"$1\" = unlocked ]; then\n"
        "  printf %s secret-test-password |"
        " gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 1\n"
        "else\n"
        "  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 1\n"
        "fi\n"
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
        "exec cat >/dev/null\n";
    const std::string mode = keyring == Keyring::unlocked ? "unlocked" : "locked";
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", script, "sh", mode};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const std::string name = item.substr(0, item.find('='));
      if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "DISPLAY" || name == "WAYLAND_DISPLAY") {
        continue;
      }
      env_strings.push_back(item);
    }
    env_strings.push_back("HOME=" + home.string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    for (auto& item : env_strings) envp.push_back(item.data());
    envp.push_back(nullptr);

    const int rc =
        ::posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      throw std::runtime_error("cannot start dbus-run-session");
    }
    input_ = to_child[1];

    // One line, the address, once the keyring daemon is up; end of file when
    // the script failed.
    std::string line;
    char c;
    while (true) {
      const ssize_t n = ::read(from_child[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line.push_back(c);
    }
    ::close(from_child[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the D-Bus session with gnome-keyring-daemon did not start");
    }
    address_ = line;
  }

  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;
  ~SecretServiceSession() { stop(); }

  const std::string& address() const { return address_; }

 private:
  static bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string list(path);
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = list.find(':', start);
      const std::string folder =
          list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  void stop() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    end_lingering_daemons();
  }

  // A keyring daemon that D-Bus activated, or that never reached the bus, may
  // not notice the bus going away; it is found by the runtime folder in its
  // environment.
  void end_lingering_daemons() const {
    if (runtime_.empty()) return;
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::FILE* file = std::fopen((entry.path() / "environ").c_str(), "rb");
      if (file == nullptr) continue;
      std::string environment;
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) environment.append(buffer, n);
      std::fclose(file);
      for (std::size_t start = 0; start < environment.size();) {
        const std::size_t end = environment.find('\0', start);
        if (environment.compare(start, end - start, marker) == 0) {
          ::kill(std::stoi(name), SIGTERM);
          break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::string runtime_;
  std::string address_;
};

}  // namespace zembric::test
