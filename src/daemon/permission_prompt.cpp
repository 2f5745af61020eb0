#include "daemon/permission_prompt.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "console/console_text.hpp"
#include "context/prompt_replies.hpp"
#include "ipc/client.hpp"
#include "util/error.hpp"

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
  panel += "  options: [1] allow_once  [2] allow_for_session  [3] deny_once  [4] deny_forever\n";
  return panel;
}

// The decision for a typed answer; anything unknown denies once after a notice.
std::string decision_for(context::Console& console, const std::string& answer) {
  if (answer == "1" || answer == "allow_once") return "allow_once";
  if (answer == "2" || answer == "allow_for_session") return "allow_for_session";
  if (answer == "3" || answer == "deny_once") return "deny_once";
  if (answer == "4" || answer == "deny_forever") return "deny_forever";
  console.out << fmt::format("(unknown choice '{}'; defaulting to deny_once)\n", answer);
  return "deny_once";
}

}  // namespace

async::Task<void> run_permission_prompt_loop(bool once, std::string socket_path,
                                             std::shared_ptr<context::Console> console) {
  const auto mode = ipc::ServingMode::user;
  for (;;) {
    // No timeout_ms: the daemon's own default wait applies.
    const auto polled = co_await ipc::call_daemon_ipc(socket_path, mode, "permission.next_pending",
                                                      nlohmann::json::object());
    if (polled.contains("error")) {
      throw util::Error(fmt::format("permission.next_pending failed: {}",
                                    context::reply_error_message(polled["error"])));
    }
    const auto pointer = nlohmann::json::json_pointer("/result/prompt");
    if (!polled.contains(pointer) || polled[pointer].is_null()) continue;
    const auto& prompt = polled[pointer];
    if (!prompt.is_object() || !prompt.contains("call_id") || !prompt["call_id"].is_string()) {
      throw util::Error("response missing call_id");
    }
    const auto call_id = prompt["call_id"].get<std::string>();
    const auto panel = prompt_panel(prompt);

    const auto answer = co_await async::run_blocking([console, panel] {
      console->out << panel;
      return context::ask_line(*console, "  choice (1-4): ");
    });
    if (!answer) {
      console->out << "(stdin closed; exiting)\n";
      console->out.flush();
      co_return;
    }
    const auto decision = decision_for(*console, *answer);

    const auto responded =
        co_await ipc::call_daemon_ipc(socket_path, mode, "permission.respond",
                                      nlohmann::json{{"call_id", call_id}, {"decision", decision}});
    if (responded.contains("error")) {
      console->out << fmt::format("  ! respond failed: {}\n",
                                  context::reply_error_message(responded["error"]));
    } else {
      console->out << fmt::format("  -> {} sent\n", decision);
    }
    console->out.flush();
    if (once) co_return;
  }
}

}  // namespace zembric::daemon
