#include "ipc/server_log.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "log/log.hpp"

namespace zembric::ipc {
namespace {

constexpr std::string_view kLogTarget = "daemon_ipc::server";

log::Level level_of(ServerLogLevel level) {
  switch (level) {
    case ServerLogLevel::debug:
      return log::Level::debug;
    case ServerLogLevel::info:
      return log::Level::info;
    case ServerLogLevel::warn:
      return log::Level::warn;
    case ServerLogLevel::error:
      return log::Level::error;
  }
  return log::Level::info;
}

}  // namespace

void log_server_event(ServerLogLevel level, std::string_view message) {
  if (log::enabled(level_of(level), kLogTarget)) log::emit(level_of(level), kLogTarget, message);
}

void log_traffic(TrafficDirection direction, std::string_view method, const nlohmann::json& id,
                 std::size_t bytes) {
  ZLOG_DEBUG(kLogTarget, direction == TrafficDirection::received ? "ipc request" : "ipc response",
             {"method", std::string(method)}, {"id", json::to_text(id)},
             {"bytes", static_cast<std::uint64_t>(bytes)});
}

}  // namespace zembric::ipc
