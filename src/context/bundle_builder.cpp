#include "context/bundle_builder.hpp"

#include "context/agent_files.hpp"
#include "context/bundle_files.hpp"
#include "context/context_prefs.hpp"
#include "context/context_selections.hpp"
#include "context/instruction_files.hpp"
#include "context/project_trust.hpp"
#include "context/session_transcript.hpp"
#include "log/log.hpp"
#include "platform/profile_folder.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

TravelBlocks load_travel_blocks() {
  return TravelBlocks{.mcp_servers = load_travel_selections("mcp:"),
                      .agents = load_travel_selections("agent:")};
}

std::string project_name_of(const fs::path& cwd) {
  fs::path folder = without_trailing_separator(cwd);
  if (folder.filename() == ".") {
    // "." names the folder it stands for: `--cwd .` must give the shape
    // the same project name as the folder's own path does.
    std::error_code error;
    folder = without_trailing_separator(fs::absolute(folder, error).lexically_normal());
    if (error) return {};
  }
  const fs::path name = folder.filename();
  const std::string& text = name.native();
  if (text.empty() || text == ".." || !util::is_valid_utf8(text)) return {};
  return text;
}

namespace {

ProjectCommands judge_project_commands(
    const fs::path& cwd, const std::vector<McpConfigFile>& mcp_files, const SettingsHooks& hooks,
    const std::function<bool(std::string_view, std::string_view)>& trusted) {
  const std::vector<ProjectCommand> commands = project_commands(mcp_files, hooks);
  if (commands.empty()) return ProjectCommands::include;
  const std::string key = project_key_for_path(cwd);
  if (trusted && trusted(key, project_commands_digest(commands))) return ProjectCommands::include;
  ZLOG_WARN(kBundleLogTarget, "project commands are not trusted — leaving them out of the bundle",
            {"project", key}, {"commands", project_command_labels(commands)},
            {"hint", project_trust_hint(cwd)});
  return ProjectCommands::leave_out;
}

}  // namespace

BuiltBundle collect_context_bundle(BundleBuildOptions options, BundleSources sources,
                                   mcp::HookRegistry& registry) {
  const fs::path& cwd = options.cwd;
  const std::optional<fs::path>& home = sources.home;
  BuiltBundle out;
  protocol::ContextBundle& bundle = out.bundle;

  collect_claude_instructions(cwd, home, options.max_bytes, bundle.system_instructions);
  if (home && options.session_id) {
    bundle.conversation_history =
        read_session_history(*home, cwd, *options.session_id, options.max_history_messages);
  }

  // The project's commands are judged on the very definitions that are used,
  // read once.
  const std::vector<McpConfigFile> mcp_files = read_mcp_config_files(cwd, home);
  const SettingsHooks settings_hooks = read_settings_hooks(cwd, home, sources.now);
  const ProjectCommands project_commands =
      judge_project_commands(cwd, mcp_files, settings_hooks, sources.project_commands_trusted);

  McpDiscovery mcp = discover_mcp_servers(mcp_files, sources.travel_blocks.mcp_servers,
                                          sources.policy, project_commands);
  bundle.mcp_catalog = std::move(mcp.catalog);
  out.mcp_definitions = std::move(mcp.definitions);

  std::vector<mcp::LocalHook> hooks = discover_settings_hooks(settings_hooks, project_commands);
  for (const auto& hook : hooks)
    bundle.hook_catalog.push_back(mcp::hook_entry_from_local_hook(hook));
  mcp::merge_hooks_into_registry(registry, std::move(hooks));

  collect_agent_instructions(cwd, home, options.max_bytes, bundle.system_instructions);

  SkillMap skills;
  if (home) collect_skills(*home / ".claude" / "skills", skills);
  if (auto folder = find_project_folder_below_home(cwd, ".claude", "skills", home)) {
    collect_skills(*folder, skills);
  }
  bundle.skills = capped_skills(std::move(skills));

  SlashCommandMap commands;
  if (home) collect_slash_commands(*home / ".claude" / "commands", commands);
  if (auto folder = find_nearest_folder(cwd, fs::path(".claude") / "commands")) {
    collect_slash_commands(*folder, commands);
  }
  bundle.slash_commands = capped_slash_commands(std::move(commands));

  AgentMap agents;
  const std::set<std::string>& blocked_agents = sources.travel_blocks.agents;
  if (home) {
    collect_agents(*home / ".claude" / "agents", "claude", blocked_agents, agents);
    collect_agents(*home / ".gemini" / "agents", "gemini", blocked_agents, agents);
  }
  if (auto folder = find_project_folder_below_home(cwd, ".claude", "agents", home)) {
    collect_agents(*folder, "claude", blocked_agents, agents);
  }
  if (auto folder = find_project_folder_below_home(cwd, ".gemini", "agents", home)) {
    collect_agents(*folder, "gemini", blocked_agents, agents);
  }
  bundle.agents = agent_list(std::move(agents));

  bundle.workdir =
      protocol::WorkdirInfo{.root = path_text(cwd), .project_name = project_name_of(cwd)};
  bundle.bundle_version = "1.0";
  bundle.created_at = sources.now();
  bundle.client = std::move(options.client);
  bundle.session_id = std::nullopt;
  return out;
}

BuiltBundle build_context_bundle(BundleBuildOptions options) {
  BundleSources sources;
  sources.policy = mcp::load_mcp_policy();
  sources.travel_blocks = load_travel_blocks();
  sources.project_commands_trusted = [trust = load_project_trust()](std::string_view key,
                                                                    std::string_view digest) {
    return trusts_project_commands(trust, key, digest);
  };
  try {
    sources.home = platform::profile_folder();
  } catch (...) {
    // No home folder: the user-level sources are skipped.
  }
  // The registry file is merged under its lock after the build rather than
  // loaded before it, so that a build running at the same time loses nothing.
  mcp::HookRegistry found;
  BuiltBundle built = collect_context_bundle(std::move(options), std::move(sources), found);
  std::vector<mcp::LocalHook> hooks;
  for (auto& [id, hook] : found.hooks) hooks.push_back(std::move(hook));
  // Without a hook there is nothing to add, and rewriting the registry as it
  // was costs every chat turn two flushes to disk.
  if (hooks.empty()) return built;
  try {
    mcp::merge_hooks_into_saved_registry(std::move(hooks));
  } catch (...) {
    ZLOG_WARN(kBundleLogTarget,
              "failed to persist hook-registry after build — new hooks may not resolve on HookRun",
              {"error", util::error_chain_text(std::current_exception())});
  }
  return built;
}

}  // namespace zembric::context
