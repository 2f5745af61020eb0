#pragma once
// A program running beside a test, killed and reaped when the test ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembric::test {

class BackgroundProcess {
 public:
  // Output goes to the given file (appended), so a failing test can show it.
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& output_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL and reap; returns the wait status.
  int kill_now();
  // The test reaped it itself: nothing is left to kill.
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

// Calls `ready` until it returns true or the bound passes; true when ready.
// Only a failing test waits the whole bound; a passing one must hold on a busy
// machine, where starting a sanitizer build of the daemon took over 20 s.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace zembric::test
