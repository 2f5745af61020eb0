#pragma once
// The IPC server of a daemon: one local stream socket per mode, served by
// exactly one process (an exclusive lock beside the socket), with one task
// per connected client. A client may send any number of requests on its
// connection; they are answered strictly in order, while connections are
// served in parallel against the one shared handler. Only clients of this
// process's own user are served.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "ipc/handler.hpp"
#include "ipc/line_buffer.hpp"

namespace zembric::ipc {

struct ServerOptions {
  // Called once the socket accepts connections.
  std::function<void()> on_listening;
  // The one user id allowed to connect; this process's own when not given.
  std::optional<std::uint32_t> peer_user_id;
  // A request line longer than this closes its connection.
  std::size_t max_line_bytes = kMaxLineBytes;
};

// Serves `socket_path` until the task is cancelled or the server fails; it
// has no successful end. Fails at once with the "another instance" message
// when another server holds the path, and with "creating named pipe {path}"
// and the cause when the socket cannot be set up. The folder of the socket
// must exist (created 0700 by whoever resolves the path). Connections still
// open when the server ends (cancelled, say, as the losing branch of a
// select) are closed and their tasks ended before it returns.
async::Task<void> serve_ipc(std::string socket_path, std::shared_ptr<const IpcHandler> handler,
                            ServerOptions options = {});

// The message of a start beside another server of the same socket.
std::string another_instance_message(const std::string& socket_path);

}  // namespace zembric::ipc
