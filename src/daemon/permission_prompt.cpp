#include "daemon/permission_prompt.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "console/console_text.hpp"
#include "context/prompt_loop.hpp"
#include "ipc/call.hpp"

namespace zembric::daemon {
namespace {

// The request's texts come from the donor's agent: an escape sequence must
// not move the cursor over the lines shown, nor a line break add a line of
// its own, or the user could be shown another server than the one asked for.
std::string prompt_panel(const nlohmann::json& prompt) {
  std::string panel = "\nPermission request:\n";
  panel += fmt::format("  server: {}\n",
                       console::one_terminal_line(context::text_or_unknown(prompt, "server_name")));
  panel += fmt::format("  tool:   {}\n",
                       console::one_terminal_line(context::text_or_unknown(prompt, "tool_name")));
  const auto rationale = prompt.find("rationale");
  if (rationale != prompt.end() && rationale->is_string()) {
    panel +=
        fmt::format("  why:    {}\n", console::one_terminal_line(rationale->get<std::string>()));
  }
  // What the call would do, and what allow_for_session lets through.
  if (const auto about = prompt.find("about"); about != prompt.end() && about->is_string()) {
    panel += fmt::format("  {}\n", console::one_terminal_line(about->get<std::string>()));
  }
  if (const auto covers = prompt.find("session_covers");
      covers != prompt.end() && covers->is_string()) {
    panel += fmt::format("  allow_for_session allows {}\n",
                         console::one_terminal_line(covers->get<std::string>()));
  }
  return panel;
}

constexpr std::array<std::string_view, 4> kDecisions = {"allow_once", "allow_for_session",
                                                        "deny_once", "deny_forever"};

}  // namespace

async::Task<void> run_permission_prompt_loop(bool once, std::string socket_path,
                                             std::shared_ptr<context::Console> console) {
  using ipc::method::PermissionNextPending;
  co_await context::run_prompt_loop({.next_pending = &ipc::call_raw<PermissionNextPending>,
                                     .next_pending_name = PermissionNextPending::name,
                                     .respond = &ipc::call_raw<ipc::method::PermissionRespond>,
                                     .id_key = "call_id",
                                     .panel = &prompt_panel,
                                     .decisions = kDecisions,
                                     .default_decision = "deny_once"},
                                    once, std::move(socket_path), std::move(console));
}

}  // namespace zembric::daemon
