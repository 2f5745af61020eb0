#pragma once
// The IPC server's log events (target "daemon_ipc::server"). Traffic is
// logged by method, id and size only: request and result content can hold
// end-to-end-encrypted user data, and debug logging can be switched on
// remotely.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace zembric::ipc {

enum class ServerLogLevel { debug, info, warn, error };

enum class TrafficDirection { received, sent };

void log_server_event(ServerLogLevel level, std::string_view message);

// `method` is empty and `id` null for a line that could not be read.
void log_traffic(TrafficDirection direction, std::string_view method, const nlohmann::json& id,
                 std::size_t bytes);

}  // namespace zembric::ipc
