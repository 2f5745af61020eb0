#include "context/context_prompt_command.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "context/prompt_loop.hpp"
#include "ipc/call.hpp"
#include "json/writer.hpp"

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
  return panel;
}

constexpr std::array<std::string_view, 3> kDecisions = {"approve", "approve_once", "reject"};

}  // namespace

async::Task<void> run_context_prompt_loop(bool once, std::string socket_path,
                                          std::shared_ptr<Console> console) {
  using ipc::method::ContextNextPending;
  co_await run_prompt_loop({.next_pending = &ipc::call_raw<ContextNextPending>,
                            .next_pending_name = ContextNextPending::name,
                            .respond = &ipc::call_raw<ipc::method::ContextRespond>,
                            .id_key = "confirm_id",
                            .panel = &confirm_panel,
                            .decisions = kDecisions,
                            .default_decision = "reject"},
                           once, std::move(socket_path), std::move(console));
}

}  // namespace zembric::context
