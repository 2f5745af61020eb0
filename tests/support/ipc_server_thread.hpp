#pragma once
// A daemon's IPC server standing in for one in a test: serve_ipc on a runtime
// of its own thread, with whatever handler the test scripts.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"

namespace zembric::test {

// The constructor returns once the socket listens (or rethrows why the
// server could not start); the destructor stops the runtime and releases the
// socket.
class IpcServerThread {
 public:
  static constexpr auto kStartBound = std::chrono::seconds(20);

  IpcServerThread(std::string socket_path, std::shared_ptr<const ipc::IpcHandler> handler,
                  ipc::ServerOptions options = {});
  ~IpcServerThread();
  IpcServerThread(const IpcServerThread&) = delete;
  IpcServerThread& operator=(const IpcServerThread&) = delete;

 private:
  async::Runtime runtime_;
  std::thread thread_;
};

}  // namespace zembric::test
