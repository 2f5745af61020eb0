#include "account/model_clis.hpp"

#include "log/log.hpp"
#include "platform/executable_lookup.hpp"

namespace zembric::account {
namespace {

constexpr std::string_view kModelClisLog = "zembric_daemon::setup";

}  // namespace

std::vector<std::string> detect_installed_model_clis() {
  std::vector<std::string> found;
  for (const std::string_view cli : {"claude", "gemini"}) {
    if (const auto path = platform::locate_cli_binary(cli)) {
      ZLOG_INFO(kModelClisLog, "model CLI detected", {"cli", cli}, {"path", path->string()});
      found.emplace_back(cli);
    } else {
      ZLOG_WARN(kModelClisLog,
                "model CLI not found on PATH or known npm dir - tasks for this model cannot run",
                {"cli", cli});
    }
  }
  return found;
}

}  // namespace zembric::account
