#pragma once
// A device login driven without waiting: the waits between polls are recorded
// and advance a fake monotonic clock, the browser is a stub, and what the
// login prints is collected.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "account/device_login.hpp"
#include "account_fixture.hpp"
#include "support/device_grant_standin.hpp"

namespace zembric::account {

class DeviceLoginTest : public AccountServiceTest {
 protected:
  struct Recorder {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    std::chrono::steady_clock::time_point clock{};
    std::string out;
    std::string err;
    std::vector<std::string> opened;
    bool browser_opens = false;
  };

  DeviceLoginSeams seams() {
    DeviceLoginSeams seams;
    auto recorder = recorder_;
    // A coroutine lambda keeps its captures in the closure and not in its frame, so the seams must
    // outlive a running sleep.
    seams.sleep = [recorder](std::chrono::milliseconds wait) -> async::Task<void> {
      const std::lock_guard lock(recorder->mutex);
      recorder->waits.push_back(wait);
      recorder->clock += wait;
      co_return;
    };
    seams.monotonic_now = [recorder] {
      const std::lock_guard lock(recorder->mutex);
      return recorder->clock;
    };
    seams.open_browser = [recorder](std::string_view url) {
      const std::lock_guard lock(recorder->mutex);
      recorder->opened.emplace_back(url);
      return recorder->browser_opens;
    };
    seams.print = [recorder](std::string_view text) {
      const std::lock_guard lock(recorder->mutex);
      recorder->out += text;
    };
    return seams;
  }
  void print_errors_to_recorder(std::function<void(std::string_view)>& warn) {
    auto recorder = recorder_;
    warn = [recorder](std::string_view text) {
      const std::lock_guard lock(recorder->mutex);
      recorder->err += text;
    };
  }

  // These accessors take no lock, so use them before the login starts or after it has ended.
  std::vector<std::chrono::milliseconds> waits() const { return recorder_->waits; }
  const std::string& out() const { return recorder_->out; }
  const std::string& err() const { return recorder_->err; }
  std::vector<std::string> opened() const { return recorder_->opened; }
  void browser_opens(bool opens) { recorder_->browser_opens = opens; }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  test::DeviceGrantStandin grant{service};
};

// Runs a task that returns nothing and reports its failure (null: none).
template <class MakeTask>
std::exception_ptr failure_of_void(MakeTask make_task) {
  try {
    async::Runtime runtime;
    // Blocks until the task is done; an exception from it comes out here and is returned as a
    // pointer, which keeps it alive after the runtime is gone.
    runtime.block_on([&]() -> async::Task<void> { co_await make_task(); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace zembric::account
