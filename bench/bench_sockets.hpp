#pragma once
// What the socket benchmarks share: a throw-away folder, blocking line I/O on
// local sockets, a bare line echo server (the least a local round trip can
// cost here), an IPC server on its own thread, and latency percentiles.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"

namespace zembric::bench {

using Clock = std::chrono::steady_clock;

inline std::string temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zembric-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One folder per process; the servers in it live until the process ends.
inline const std::string& bench_folder() {
  static const std::string path = temp_folder();
  return path;
}

inline sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const auto count = ::write(fd, line.data() + done, line.size() - done);
    if (count <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(count);
  }
}

// Reads until the answer's line feed.
inline void read_line(int fd, std::string& answer) {
  answer.clear();
  char buffer[8192];
  while (answer.empty() || answer.back() != '\n') {
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) throw std::runtime_error("read failed");
    answer.append(buffer, static_cast<std::size_t>(count));
  }
}

// Writes the line and reads the answer line.
inline void round_trip(int fd, const std::string& line, std::string& answer) {
  write_all(fd, line);
  read_line(fd, answer);
}

// A line echo with a blocking thread per connection, each answering every
// complete line until its peer closes.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = address_of(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("echo server failed to listen");
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          std::string pending;
          char buffer[8192];
          for (;;) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(count));
            const auto end = pending.rfind('\n');
            if (end == std::string::npos) continue;
            ::send(fd, pending.data(), end + 1, MSG_NOSIGNAL);
            pending.erase(0, end + 1);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
};

// The project's IPC server for `handler`, on its own runtime and thread.
class IpcServerThread {
 public:
  IpcServerThread(std::string path, std::shared_ptr<const ipc::IpcHandler> handler)
      : path_(std::move(path)) {
    std::promise<void> listening;
    auto started = listening.get_future();
    thread_ = std::thread([this, &listening, handler = std::move(handler)] {
      ipc::ServerOptions options;
      options.on_listening = [&listening] { listening.set_value(); };
      runtime_.block_on([&] { return ipc::serve_ipc(path_, handler, options); });
    });
    started.wait();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  async::Runtime runtime_;
  std::thread thread_;
};

inline void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
}

// Times each run of `step` and reports p50 and p99 in microseconds.
template <class Step>
void measure(benchmark::State& state, Step step) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    step();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_latencies(state, micros);
}

}  // namespace zembric::bench
