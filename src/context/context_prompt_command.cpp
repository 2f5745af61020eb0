#include "context/context_prompt_command.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "context/prompt_replies.hpp"
#include "ipc/client.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

std::string confirm_panel(const nlohmann::json& confirm) {
  const auto drift = confirm.find("drift_from_previous");
  const auto counts = confirm.find("counts");
  std::string panel = "\nContext bundle confirm\n";
  panel += fmt::format("  project:     {}\n", text_or_unknown(confirm, "project_key"));
  panel += fmt::format("  stance:      {}\n", text_or_unknown(confirm, "stance"));
  panel += fmt::format("  shape:       {}\n", text_or_unknown(confirm, "shape_hash"));
  if (drift != confirm.end() && drift->is_boolean() && drift->get<bool>()) {
    panel += "  drift:       YES (previously-approved shape no longer matches)\n";
  }
  panel +=
      fmt::format("  counts:      {}\n", counts == confirm.end() ? "{}" : json::to_text(*counts));
  panel += "  options: [1] approve  [2] approve_once  [3] reject\n";
  return panel;
}

// The decision for a typed answer; anything unknown rejects after a notice.
std::string decision_for(Console& console, const std::string& answer) {
  if (answer == "1" || answer == "approve") return "approve";
  if (answer == "2" || answer == "approve_once") return "approve_once";
  if (answer == "3" || answer == "reject") return "reject";
  console.out << fmt::format("(unknown choice '{}'; defaulting to reject)\n", answer);
  return "reject";
}

}  // namespace

async::Task<void> run_context_prompt_loop(bool once, std::string socket_path,
                                          std::shared_ptr<Console> console) {
  const auto mode = ipc::ServingMode::user;
  for (;;) {
    const auto polled = co_await ipc::call_daemon_ipc(socket_path, mode, "context.next_pending",
                                                      nlohmann::json::object());
    if (polled.contains("error")) {
      throw util::Error(
          fmt::format("context.next_pending failed: {}", reply_error_message(polled["error"])));
    }
    const auto pointer = nlohmann::json::json_pointer("/result/prompt");
    if (!polled.contains(pointer) || polled[pointer].is_null()) continue;
    const auto& confirm = polled[pointer];
    if (!confirm.is_object() || !confirm.contains("confirm_id") ||
        !confirm["confirm_id"].is_string()) {
      throw util::Error("response missing confirm_id");
    }
    const auto confirm_id = confirm["confirm_id"].get<std::string>();
    const auto panel = confirm_panel(confirm);

    const auto answer = co_await async::run_blocking([console, panel] {
      console->out << panel;
      return ask_line(*console, "  choice (1-3): ");
    });
    if (!answer) {
      console->out << "(stdin closed; exiting)\n";
      co_return;
    }
    const auto decision = decision_for(*console, *answer);

    const auto responded = co_await ipc::call_daemon_ipc(
        socket_path, mode, "context.respond",
        nlohmann::json{{"confirm_id", confirm_id}, {"decision", decision}});
    if (responded.contains("error")) {
      console->out << fmt::format("  ! respond failed: {}\n",
                                  reply_error_message(responded["error"]));
    } else {
      console->out << fmt::format("  -> {} sent\n", decision);
    }
    console->out.flush();
    if (once) co_return;
  }
}

}  // namespace zembric::context
