#include "support/ipc_server_thread.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

namespace zembric::test {

IpcServerThread::IpcServerThread(std::string socket_path,
                                 std::shared_ptr<const ipc::IpcHandler> handler,
                                 ipc::ServerOptions options) {
  auto listening = std::make_shared<std::promise<void>>();
  auto started = listening->get_future();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  options.on_listening = [listening, reported] {
    if (!reported->exchange(true)) listening->set_value();
  };
  thread_ = std::thread([this, listening, reported, socket_path = std::move(socket_path),
                         handler = std::move(handler), options = std::move(options)]() mutable {
    try {
      runtime_.block_on([&] { return ipc::serve_ipc(socket_path, handler, options); });
    } catch (...) {
      if (!reported->exchange(true)) listening->set_exception(std::current_exception());
    }
  });
  try {
    if (started.wait_for(kStartBound) != std::future_status::ready) {
      throw std::runtime_error("IPC server did not start listening");
    }
    started.get();
  } catch (...) {
    runtime_.context().stop();
    thread_.join();
    throw;
  }
}

IpcServerThread::~IpcServerThread() {
  runtime_.context().stop();
  thread_.join();
}

}  // namespace zembric::test
