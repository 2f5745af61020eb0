#include "runner/cli_invocation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "platform/child_environment.hpp"
#include "platform/profile_folder.hpp"
#include "protocol/relayed_commands.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::runner {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void copy_if_set(std::map<std::string, std::string>& into, const char* name) {
  if (auto value = env(name)) into[name] = *value;
}

std::filesystem::path own_executable() {
  return util::with_context("getting current executable path", [] {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw util::Error(error.message());
    return path;
  });
}

// What is written here lives only as long as its task, and is made again
// for each run: never flushed to disk.
void write_run_file(const std::filesystem::path& path, std::string_view text) {
  core::PendingFile pending(path, util::bytes_of(text), core::PendingFile::Flush::skip);
  pending.replace_target();
}

// Copies a file of the donor's login through memory that is wiped; a file
// that is missing or unreadable is left out.
void copy_secret(const std::filesystem::path& from, const std::filesystem::path& to) {
  try {
    if (const auto bytes = core::read_private_file(from)) {
      core::PendingFile pending(to, bytes->span(), core::PendingFile::Flush::skip);
      pending.replace_target();
    }
  } catch (const std::exception&) {
  }
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  try {
    if (const auto bytes = core::read_private_file(path)) {
      return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The seed of gemini's home: the donor's own gemini folder.
std::optional<std::filesystem::path> donor_gemini_folder() {
  try {
    return platform::profile_folder() / ".gemini";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> build_model_cli_args(const CliArgsOptions& options) {
  return profile_of(options.tool).arguments(options);
}

std::map<std::string, std::string> build_child_environment(const ChildEnvOptions& options) {
  std::map<std::string, std::string> vars;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG", "LANGUAGE", "http_proxy",
                           "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "NO_PROXY", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    copy_if_set(vars, name);
  }
  for (const auto& entry : platform::ChildEnvironment{}.entries()) {
    const std::string_view item(entry);
    if (!item.starts_with("LC_")) continue;
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) vars[std::string(item.substr(0, eq))] = item.substr(eq + 1);
  }
  const auto& profile = profile_of(options.tool);
  for (const char* name : profile.one_login_of) {
    if (auto value = env(name)) {
      vars[name] = *value;
      break;
    }
  }
  for (const char* name : profile.passed_variables) copy_if_set(vars, name);
  for (const auto& [name, value] : profile.fixed_variables) vars[name] = value;
  if (profile.isolation == ToolIsolation::home_folder && options.gemini_home) {
    vars["HOME"] = options.gemini_home->string();
  }
  if (options.claude_config_dir) vars["CLAUDE_CONFIG_DIR"] = options.claude_config_dir->string();
  // The tool gives up on a relayed call only after the bridge has: a long
  // command's answer, or the bridge's own word, reaches the agent.
  if (options.tool == ModelTool::claude) {
    vars["MCP_TOOL_TIMEOUT"] = std::to_string(protocol::kModelToolCallWait.count());
  }
  vars["DISABLE_AUTOUPDATER"] = "1";
  vars["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  return vars;
}

std::map<std::string, std::string> bridge_environment() {
  std::map<std::string, std::string> vars;
  // The bridge finds the donor's socket and product folder from the home;
  // gemini runs with a home of its own, so the donor's is named here.
  copy_if_set(vars, "HOME");
  copy_if_set(vars, "XDG_RUNTIME_DIR");
  copy_if_set(vars, "ZEMBRIC_TEST_IPC_SOCKET");
  return vars;
}

std::string build_mcp_config_json(const std::filesystem::path& executable,
                                  const util::Uuid& delegation_id,
                                  const std::map<std::string, std::string>& bridge_env,
                                  bool gemini_trust) {
  nlohmann::json server = {
      {"args", {"mcp-bridge", "--delegation-id", delegation_id.to_string()}},
      {"command", executable.string()},
      {"env", nlohmann::json::object()},
  };
  for (const auto& [name, value] : bridge_env) server["env"][name] = value;
  if (gemini_trust) {
    server["trust"] = true;
    // Its wait for a tool call, ten minutes unless set: shorter than a
    // relayed command may run.
    server["timeout"] = protocol::kModelToolCallWait.count();
  }
  const nlohmann::json config = {{"mcpServers", {{std::string(kRelayedServerName), server}}}};
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path mcp_config_path(const std::filesystem::path& product_dir,
                                      const util::Uuid& delegation_id) {
  return product_dir / fmt::format("mcp-{}.json", delegation_id.to_string());
}

std::filesystem::path write_mcp_config(const util::Uuid& delegation_id) {
  const auto executable = own_executable();
  const auto product_dir =
      util::with_context("resolving zembric dir", [] { return core::resolve_config_dir(); });
  const auto path = mcp_config_path(product_dir, delegation_id);
  util::with_context(fmt::format("writing MCP config to {}", path.string()), [&] {
    write_run_file(path,
                   build_mcp_config_json(executable, delegation_id, bridge_environment(), false));
  });
  return path;
}

std::filesystem::path write_gemini_mcp_settings(const std::filesystem::path& work_dir,
                                                const util::Uuid& delegation_id) {
  const auto executable = own_executable();
  const auto folder = work_dir / ".gemini";
  util::with_context(fmt::format("creating {}", folder.string()),
                     [&] { std::filesystem::create_directories(folder); });
  const auto path = folder / "settings.json";
  util::with_context(fmt::format("writing {}", path.string()), [&] {
    write_run_file(path,
                   build_mcp_config_json(executable, delegation_id, bridge_environment(), true));
  });
  return path;
}

const std::string_view kGeminiPolicy =
    "# Written by zembric-daemon for relayed tasks: the agent may use the\n"
    "# relayed server's tools and nothing else of this machine.\n"
    "[[rule]]\n"
    "decision = \"deny\"\n"
    "priority = 100\n"
    "\n"
    "[[rule]]\n"
    "mcpName = \"zembric\"\n"
    "decision = \"allow\"\n"
    "priority = 200\n";

std::filesystem::path gemini_policy_path(const std::filesystem::path& gemini_home) {
  return gemini_home / ".gemini" / "policies" / "zembric.toml";
}

std::optional<std::string> gemini_auth_settings(std::string_view settings) {
  const auto value = nlohmann::json::parse(settings, nullptr, false, true);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  nlohmann::json kept = nlohmann::json::object();
  // The login method, where current and older versions of the tool keep it.
  if (const auto auth = value.find("security");
      auth != value.end() && auth->is_object() && auth->contains("auth")) {
    kept["security"]["auth"] = (*auth)["auth"];
  }
  if (const auto legacy = value.find("selectedAuthType"); legacy != value.end()) {
    kept["selectedAuthType"] = *legacy;
  }
  if (kept.empty()) return std::nullopt;
  return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path prepare_gemini_home(const util::Uuid& delegation_id) {
  const auto home = core::resolve_config_dir() / "gemini-home" / delegation_id.to_string();
  const auto policy = gemini_policy_path(home);
  std::filesystem::create_directories(policy.parent_path());
  for (auto folder = policy.parent_path(); folder != home.parent_path().parent_path();
       folder = folder.parent_path()) {
    ::chmod(folder.c_str(), 0700);
  }
  write_run_file(policy, kGeminiPolicy);
  if (const auto donor = donor_gemini_folder()) {
    const auto folder = home / ".gemini";
    for (const char* name : {"oauth_creds.json", "google_accounts.json"}) {
      copy_secret(*donor / name, folder / name);
    }
    if (const auto settings = read_text(*donor / "settings.json")) {
      if (const auto auth = gemini_auth_settings(*settings)) {
        write_run_file(folder / "settings.json", *auth);
      }
    }
  }
  return home;
}

}  // namespace zembric::runner
