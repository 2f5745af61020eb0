#pragma once
// Local stream sockets: the stand-in for named pipes. Plain descriptors only,
// so that the asynchronous layer above can adopt them; a Windows build would
// put named-pipe handles behind the same calls.

#include <cstdint>
#include <optional>
#include <string>

#include "util/owned_descriptor.hpp"

namespace zembric::platform {

// Proof that this process is the only server of one socket path: an exclusive
// lock on "<socket>.lock", held until the object is dropped. The lock dies
// with the process, so a killed server leaves nothing that blocks the next.
class InstanceLock {
 public:
  explicit InstanceLock(util::OwnedDescriptor file) : file_(std::move(file)) {}

 private:
  util::OwnedDescriptor file_;
};

// Takes the instance lock of `socket_path`. Nothing when another process (or
// another server of this process) holds it; util::OsError when the lock file
// cannot be opened or locked for another reason.
std::optional<InstanceLock> try_lock_instance(const std::string& socket_path);

// Binds and listens on `socket_path`, replacing any socket file left there
// (only a holder of the instance lock may call this). The socket file gets
// mode 0600. The descriptor is non-blocking and close-on-exec. Throws
// util::Error when the path does not fit a socket address, util::OsError when
// a call fails.
util::OwnedDescriptor listen_local_stream_socket(const std::string& socket_path, int backlog);

// Takes one pending connection off `listener`. The descriptor is non-blocking
// and close-on-exec from the start, so no child started meanwhile holds a
// client's connection. Nothing when no connection is pending (or the one that
// was has gone); util::OsError for any other failure.
std::optional<util::OwnedDescriptor> accept_local_stream_connection(int listener);

// Connects to the server at `socket_path` without waiting. Nothing when the
// server's queue of pending connections is full (the "busy" case: try again
// later); util::OsError when no server listens (no such file, connection
// refused) or on any other failure. The descriptor is non-blocking and
// close-on-exec.
std::optional<util::OwnedDescriptor> connect_local_stream_socket(const std::string& socket_path);

// Removes the socket file of a server that is shutting down. Errors are ignored.
void remove_local_stream_socket(const std::string& socket_path);

// The user id of the process at the other end of a connected local socket.
std::uint32_t peer_user_id(int fd);

// The real user id of this process.
std::uint32_t current_user_id();

// Writes to a socket whose peer has gone must fail with an error, not kill
// the process with SIGPIPE. Safe to call more than once.
void ignore_broken_pipe_signal();

}  // namespace zembric::platform
