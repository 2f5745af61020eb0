#include "ipc/server_log.hpp"

#include <nlohmann/json.hpp>

namespace zembric::ipc {

void log_server_event(ServerLogLevel, std::string_view) {}

void log_traffic(TrafficDirection, std::string_view, const nlohmann::json&, std::size_t) {}

}  // namespace zembric::ipc
