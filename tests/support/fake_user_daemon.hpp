#pragma once
// A scripted stand-in of the user daemon's IPC socket: each connection gets
// one request line, recorded, and the next scripted answer line.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zembric::test {

class FakeUserDaemon {
 public:
  // Builds the response object for one request; may block (a long poll):
  // each connection is then served on a thread of its own.
  using Responder = std::function<nlohmann::json(const nlohmann::json& request)>;

  // `answers` are the response objects in the order the requests arrive;
  // their "id" is filled from the request.
  FakeUserDaemon(std::string socket_path, std::vector<nlohmann::json> answers);
  // Every request answered by `responder` ("id" filled in likewise).
  FakeUserDaemon(std::string socket_path, Responder responder);
  ~FakeUserDaemon();
  FakeUserDaemon(const FakeUserDaemon&) = delete;
  FakeUserDaemon& operator=(const FakeUserDaemon&) = delete;

  std::vector<nlohmann::json> requests() const;
  // Waits (bounded) until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count) const;

 private:
  void listen();
  void serve();
  void answer(int client);

  std::string socket_path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<nlohmann::json> answers_;
  Responder responder_;
  std::vector<std::thread> connections_;
  std::vector<nlohmann::json> requests_;
  std::thread thread_;
};

}  // namespace zembric::test
