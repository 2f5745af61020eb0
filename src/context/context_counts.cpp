#include "context/context_counts.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "console/console_text.hpp"

namespace zembric::context {

bool runs_for_donor_agent(const protocol::HookEntry& hook) {
  return hook.event == "PreToolUse";
}

nlohmann::json context_counts(const protocol::ContextBundle& bundle) {
  std::uint64_t tools = 0;
  for (const auto& server : bundle.mcp_catalog) tools += server.tools.size();
  std::uint64_t hooks = 0;
  nlohmann::json not_run = nlohmann::json::object();
  for (const auto& hook : bundle.hook_catalog) {
    if (runs_for_donor_agent(hook)) {
      ++hooks;
    } else {
      auto& count = not_run[hook.event];
      count = count.is_number_unsigned() ? count.get<std::uint64_t>() + 1 : std::uint64_t{1};
    }
  }
  nlohmann::json counts = {{"claude_md_bytes", bundle.system_instructions.claude_md.size()},
                           {"user_global_bytes", bundle.system_instructions.user_global.size()},
                           {"agents_md_bytes", bundle.system_instructions.agents_md.size()},
                           {"history_messages", bundle.conversation_history.size()},
                           {"mcp_servers", bundle.mcp_catalog.size()},
                           {"mcp_tools_total", tools},
                           {"hooks", hooks},
                           {"skills", bundle.skills.size()},
                           {"slash_commands", bundle.slash_commands.size()}};
  if (!not_run.empty()) counts["hooks_not_run"] = std::move(not_run);
  return counts;
}

std::string hooks_not_run_text(const nlohmann::json& counts) {
  std::uint64_t others = 0;
  std::string events;
  if (const auto found = counts.find("hooks_not_run");
      found != counts.end() && found->is_object()) {
    for (const auto& [event, count] : found->items()) {
      if (!count.is_number_unsigned() || count.get<std::uint64_t>() == 0) continue;
      others += count.get<std::uint64_t>();
      if (!events.empty()) events += ", ";
      events += console::one_terminal_line(event);
    }
  }
  if (others == 0) return {};
  return fmt::format("{} not run for a donor's agent: {}", others, events);
}

std::string hooks_count_text(const nlohmann::json& counts) {
  std::uint64_t run = 0;
  if (const auto found = counts.find("hooks");
      found != counts.end() && found->is_number_unsigned()) {
    run = found->get<std::uint64_t>();
  }
  const auto others = hooks_not_run_text(counts);
  if (others.empty()) return run == 0 ? std::string() : fmt::format("{} hooks", run);
  return fmt::format("{} hooks ({})", run, others);
}

}  // namespace zembric::context
