#include "support/fake_user_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zembric::test {

FakeUserDaemon::FakeUserDaemon(std::string socket_path, std::vector<nlohmann::json> answers)
    : socket_path_(std::move(socket_path)), answers_(answers.begin(), answers.end()) {
  listen();
}

FakeUserDaemon::FakeUserDaemon(std::string socket_path, Responder responder)
    : socket_path_(std::move(socket_path)), responder_(std::move(responder)) {
  listen();
}

void FakeUserDaemon::listen() {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  ::unlink(socket_path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("fake user daemon cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeUserDaemon::~FakeUserDaemon() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_path_.c_str());
}

std::vector<nlohmann::json> FakeUserDaemon::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

bool FakeUserDaemon::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return requests_.size() >= count; });
}

void FakeUserDaemon::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (responder_) {
      connections_.emplace_back([this, client] { answer(client); });
    } else {
      answer(client);
    }
  }
}

void FakeUserDaemon::answer(int client) {
  {
    std::string line;
    char c = 0;
    while (::read(client, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) {
      // A reachability probe: connected, then closed without a request.
      ::close(client);
      return;
    }
    const auto request = nlohmann::json::parse(line);
    nlohmann::json answer;
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    if (responder_) {
      answer = responder_(request);
    } else {
      std::scoped_lock lock(mutex_);
      if (answers_.empty()) {
        answer = {{"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", "script ended"}}}};
      } else {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    answer["id"] = request["id"];
    const auto text = answer.dump() + "\n";
    // The client may have gone (a cancelled poll): no SIGPIPE for that.
    (void)!::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace zembric::test
