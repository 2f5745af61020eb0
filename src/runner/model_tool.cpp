#include "runner/model_tool.hpp"

#include <fmt/format.h>

#include <array>

#include "runner/cli_invocation.hpp"

namespace zembric::runner {

namespace {

std::vector<std::string> claude_arguments(const CliArgsOptions& options) {
  std::vector<std::string> args;
  args.push_back("--print");
  if (options.streaming) {
    args.insert(args.end(), {"--output-format", "stream-json", "--verbose"});
  } else if (options.json_output) {
    args.insert(args.end(), {"--output-format", "json"});
  }
  args.insert(args.end(), {"--model", options.model});
  if (options.streaming && options.resume_session_id) {
    args.insert(args.end(), {"--resume", *options.resume_session_id});
  }
  if (options.system_prompt_file) {
    args.insert(args.end(), {"--append-system-prompt-file", options.system_prompt_file->string()});
  }
  // No built-in tool (shell, files, web) and no MCP server but the relayed
  // one; whatever is not allowed here is refused without a prompt.
  args.insert(args.end(), {"--tools", "", "--strict-mcp-config"});
  if (options.mcp_config) {
    args.insert(args.end(), {"--mcp-config", options.mcp_config->string(), "--allowedTools",
                             fmt::format("mcp__{}", kRelayedServerName)});
  }
  args.insert(args.end(), {"--permission-mode", "dontAsk"});
  return args;
}

// Gemini has no output formats, no system prompt file and no resumption of
// ours: its relayed server comes from the work folder's settings.
std::vector<std::string> gemini_arguments(const CliArgsOptions& options) {
  std::vector<std::string> args = {"--model", options.model, "--approval-mode", "default"};
  if (options.admin_policy) {
    args.insert(args.end(), {"--admin-policy", options.admin_policy->string()});
  }
  if (options.mcp_config) {
    args.insert(args.end(), {"--allowed-mcp-server-names", std::string(kRelayedServerName)});
  }
  return args;
}

// The one login variable claude would use, in its own order.
constexpr std::array<const char*, 3> kClaudeLogins = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                      "CLAUDE_CODE_OAUTH_TOKEN"};
constexpr std::array<const char*, 1> kClaudeVariables = {"ANTHROPIC_BASE_URL"};

// The ways gemini can log in from its environment: a key, or Vertex AI or
// Code Assist with the project's credentials.
constexpr std::array<const char*, 7> kGeminiVariables = {"GEMINI_API_KEY",
                                                         "GOOGLE_API_KEY",
                                                         "GOOGLE_CLOUD_PROJECT",
                                                         "GOOGLE_CLOUD_LOCATION",
                                                         "GOOGLE_GENAI_USE_VERTEXAI",
                                                         "GOOGLE_GENAI_USE_GCA",
                                                         "GOOGLE_APPLICATION_CREDENTIALS"};
constexpr std::array<std::pair<const char*, const char*>, 1> kGeminiFixed = {
    {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}};

constexpr ModelToolProfile kClaude{
    .program = "claude",
    .install_hint = "is Claude Code installed and on PATH?",
    .arguments = claude_arguments,
    .prints_own_records = true,
    .isolation = ToolIsolation::config_folder,
    .relay_settings_in_work_folder = false,
    .needs_file_access_preamble = false,
    .one_login_of = kClaudeLogins,
    .passed_variables = kClaudeVariables,
    .fixed_variables = {},
};

constexpr ModelToolProfile kGemini{
    .program = "gemini",
    .install_hint =
        "is Gemini CLI installed and on PATH? Install with: npm install -g "
        "@google/gemini-cli",
    .arguments = gemini_arguments,
    .prints_own_records = false,
    .isolation = ToolIsolation::home_folder,
    .relay_settings_in_work_folder = true,
    .needs_file_access_preamble = true,
    .one_login_of = {},
    .passed_variables = kGeminiVariables,
    .fixed_variables = kGeminiFixed,
};

}  // namespace

const ModelToolProfile& profile_of(ModelTool tool) {
  return tool == ModelTool::gemini ? kGemini : kClaude;
}

std::optional<ModelTool> tool_named(std::string_view name) {
  for (const auto tool : {ModelTool::claude, ModelTool::gemini}) {
    if (profile_of(tool).program == name) return tool;
  }
  return std::nullopt;
}

}  // namespace zembric::runner
