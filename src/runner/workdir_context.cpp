#include "runner/workdir_context.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <system_error>

#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace {

// Replaces the file; a failure is left to the caller to notice.
bool write_whole_file(const std::filesystem::path& path, std::string_view content,
                      std::string* error = nullptr) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (out) out.close();
  if (!out && error) *error = std::error_code(errno, std::generic_category()).message();
  return static_cast<bool>(out);
}

void land_agents(const std::vector<protocol::AgentEntry>& agents,
                 const std::filesystem::path& work_dir) {
  for (std::string_view relative : {".gemini/agents", ".claude/agents"}) {
    const auto folder = work_dir / relative;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) continue;
    for (const auto& agent : agents) {
      const auto stem = sanitize_agent_file_stem(agent.name);
      if (stem.empty()) continue;
      write_whole_file(folder / fmt::format("{}.md", stem), agent.body);
    }
  }
  ZLOG_INFO(kRunnerLogTarget, "landed requester subagents into the donor LLM agent dirs",
            {"count", agents.size()});
}

}  // namespace

std::string sanitize_agent_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      stem.push_back(static_cast<char>(c));
      continue;
    }
    stem.push_back('_');
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    i = util::next_char_boundary(name, i + 1) - 1;
  }
  return stem;
}

std::optional<std::string> build_system_prompt(const protocol::SystemInstructions& instructions) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> sections = {{
      {"# Project CLAUDE.md\n\n", &instructions.claude_md},
      {"# User-global CLAUDE.md\n\n", &instructions.user_global},
      {"# AGENTS.md\n\n", &instructions.agents_md},
      {"# GEMINI.md\n\n", &instructions.gemini_md},
  }};
  std::optional<std::string> joined;
  for (const auto& [heading, text] : sections) {
    if (text->empty()) continue;
    if (joined) {
      *joined += "\n\n---\n\n";
    } else {
      joined.emplace();
    }
    *joined += heading;
    *joined += *text;
  }
  return joined;
}

std::string prepend_history(const std::vector<protocol::HistoryMessage>& history,
                            std::string_view prompt) {
  if (history.empty()) return std::string(prompt);
  std::string text;
  text.reserve(prompt.size() + 512);
  text += "[Prior conversation:]\n";
  for (const auto& message : history) {
    text += message.role;
    text += ": ";
    text += message.content;
    text += "\n\n";
  }
  text += "[End prior conversation.]\n\n";
  text += prompt;
  return text;
}

WorkdirContext apply_context_bundle_to_workdir(std::string prompt,
                                               std::optional<protocol::ContextBundle> bundle,
                                               const std::filesystem::path& work_dir) {
  if (!bundle) return {std::move(prompt), std::nullopt};
  const auto& instructions = bundle->system_instructions;
  ZLOG_INFO(kRunnerLogTarget, "applying context bundle", {"bundle_version", bundle->bundle_version},
            {"claude_md_bytes", instructions.claude_md.size()},
            {"user_global_bytes", instructions.user_global.size()},
            {"agents_md_bytes", instructions.agents_md.size()},
            {"gemini_md_bytes", instructions.gemini_md.size()},
            {"history_turns", bundle->conversation_history.size()},
            {"mcp_servers", bundle->mcp_catalog.size()}, {"hooks", bundle->hook_catalog.size()});
  if (!bundle->agents.empty()) land_agents(bundle->agents, work_dir);

  WorkdirContext context;
  if (auto system_prompt = build_system_prompt(instructions)) {
    const auto path = work_dir / kSystemPromptFileName;
    std::string error;
    if (write_whole_file(path, *system_prompt, &error)) {
      context.system_prompt_file = path;
    } else {
      ZLOG_WARN(kRunnerLogTarget, "failed to write system-prompt file \u2014 running without it",
                {"path", path.string()}, {"error", error});
    }
  }
  context.prompt = prepend_history(bundle->conversation_history, prompt);
  return context;
}

}  // namespace zembric::runner
