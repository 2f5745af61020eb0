#pragma once
// How a model tool is started for a task: its arguments, its environment and
// the files that give it the relayed tools.
//
// The agent gets the relayed tools of the task and nothing else of this
// machine: claude runs with its built-in tools off, only the "zembric" MCP
// server allowed and every other request refused without asking ("dontAsk");
// gemini runs with its default approval mode, only the "zembric" server
// allowed, and a policy that denies every other tool. Neither ever runs with
// its permission checks bypassed. The child's environment is built, not
// inherited, so no daemon variable or donor credential reaches a prompt that
// asks for it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/model_tool.hpp"
#include "util/uuid.hpp"

namespace zembric::runner {

inline constexpr std::string_view kRelayedServerName = "zembric";

struct CliArgsOptions {
  ModelTool tool = ModelTool::claude;
  std::string model;
  bool json_output = false;  // claude: the JSON result record
  bool streaming = false;    // claude: stream-json lines (with --verbose)
  std::optional<std::filesystem::path> mcp_config;
  std::optional<std::filesystem::path> system_prompt_file;
  std::optional<std::string> resume_session_id;  // claude streaming only
  // gemini: the policy loaded in its admin tier, above every other rule.
  std::optional<std::filesystem::path> admin_policy;
};

// The tool's whole argument list, as its profile shapes it.
std::vector<std::string> build_model_cli_args(const CliArgsOptions& options);

struct ChildEnvOptions {
  ModelTool tool = ModelTool::claude;
  std::optional<std::filesystem::path> claude_config_dir;
  // gemini: its own home folder (settings, policies, history).
  std::optional<std::filesystem::path> gemini_home;
};

// The whole environment of the model tool, read from this process's.
std::map<std::string, std::string> build_child_environment(const ChildEnvOptions& options);

// The MCP configuration that starts this daemon's bridge for the task, as
// compact JSON with sorted keys. `bridge_env` carries what the bridge needs to
// reach the donor's socket.
std::string build_mcp_config_json(const std::filesystem::path& executable,
                                  const util::Uuid& delegation_id,
                                  const std::map<std::string, std::string>& bridge_env,
                                  bool gemini_trust);

// What the bridge needs to find the donor daemon's socket, from this
// process's environment.
std::map<std::string, std::string> bridge_environment();

// "mcp-{id}.json" in `product_dir`.
std::filesystem::path mcp_config_path(const std::filesystem::path& product_dir,
                                      const util::Uuid& delegation_id);

// Writes the claude MCP configuration (0600) and returns its path. Throws
// with the contexts "getting current executable path", "resolving zembric
// dir", "writing MCP config to {}".
std::filesystem::path write_mcp_config(const util::Uuid& delegation_id);

// Writes ".gemini/settings.json" in the work folder. Throws "getting current
// executable path", "creating {}", "writing {}".
std::filesystem::path write_gemini_mcp_settings(const std::filesystem::path& work_dir,
                                                const util::Uuid& delegation_id);

// The policy that denies gemini every tool but the relayed server's.
extern const std::string_view kGeminiPolicy;

// The policy file in gemini's home for the task. It is given to the tool as
// an admin policy, and lies in the home's user policies as well, so it still
// holds where the machine's own admin policies make the tool drop ours.
std::filesystem::path gemini_policy_path(const std::filesystem::path& gemini_home);

// The donor's gemini settings reduced to the login method chosen there
// (compact JSON), or nothing when they name none or are not JSON.
std::optional<std::string> gemini_auth_settings(std::string_view settings);

// Makes gemini's own home for the task outside the work folder (0700) with
// the policy in it and the donor's gemini login (its cached credentials and
// chosen login method, 0600; none of the donor's servers or other settings),
// and returns it.
std::filesystem::path prepare_gemini_home(const util::Uuid& delegation_id);

}  // namespace zembric::runner
