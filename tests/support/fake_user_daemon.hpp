#pragma once
// A scripted stand-in of the user daemon's IPC socket: each connection gets
// one request line, recorded, and the next scripted answer line.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zembric::test {

class FakeUserDaemon {
 public:
  // `answers` are the response objects in the order the requests arrive;
  // their "id" is filled from the request.
  FakeUserDaemon(std::string socket_path, std::vector<nlohmann::json> answers);
  ~FakeUserDaemon();
  FakeUserDaemon(const FakeUserDaemon&) = delete;
  FakeUserDaemon& operator=(const FakeUserDaemon&) = delete;

  std::vector<nlohmann::json> requests() const;
  // Waits (bounded) until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count) const;

 private:
  void serve();

  std::string socket_path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<nlohmann::json> answers_;
  std::vector<nlohmann::json> requests_;
  std::thread thread_;
};

}  // namespace zembric::test
