#include "runner/claude_isolation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "log/log.hpp"
#include "platform/profile_folder.hpp"
#include "runner/log_target.hpp"
#include "util/bytes.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::runner {

namespace fs = std::filesystem;

namespace {

bool is_set(const char* name) {
  return std::getenv(name) != nullptr;
}

std::optional<fs::path> profile_folder() {
  try {
    return platform::profile_folder();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

// What is written here is a copy of the donor's own state for a task or a
// chat, made again when it is missing: never flushed to disk.
bool write_private(const fs::path& path, std::span<const std::uint8_t> content) {
  try {
    core::PendingFile pending(path, content, core::PendingFile::Flush::skip);
    pending.replace_target();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool write_private(const fs::path& path, std::string_view content) {
  return write_private(path, util::bytes_of(content));
}

// The donor's login, held in memory that is wiped once it is copied.
std::optional<util::SecureBytes> read_secret(const fs::path& path) {
  try {
    return core::read_private_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

std::optional<fs::path> claude_sessions_dir() {
  try {
    return core::resolve_config_dir() / "claude-sessions";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> claude_json_path() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return fs::path(dir) / ".claude.json";
  if (auto home = profile_folder()) return *home / ".claude.json";
  return std::nullopt;
}

std::optional<fs::path> claude_credentials_path() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) {
    return fs::path(dir) / ".credentials.json";
  }
  if (auto home = profile_folder()) return *home / ".claude" / ".credentials.json";
  return std::nullopt;
}

bool claude_auth_in_env() {
  return is_set("ANTHROPIC_API_KEY") || is_set("ANTHROPIC_AUTH_TOKEN") ||
         is_set("CLAUDE_CODE_OAUTH_TOKEN");
}

std::optional<std::string> strip_claude_json_for_seed(std::string_view bytes) {
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object()) {
    value.erase("mcpServers");
    value.erase("projects");
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sweep_idle_claude_sessions(fs::file_time_type now) {
  const auto sessions = claude_sessions_dir();
  if (!sessions) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*sessions, error)) {
    std::error_code time_error;
    auto last_use = fs::last_write_time(entry.path() / kLastUseMarker, time_error);
    auto idle_limit = std::chrono::duration_cast<fs::file_time_type::duration>(kClaudeSessionIdle);
    if (time_error) {
      // No marker yet: idle unless the folder itself was made just now.
      last_use = fs::last_write_time(entry.path(), time_error);
      idle_limit = std::chrono::duration_cast<fs::file_time_type::duration>(kUnmarkedGrace);
    }
    const bool idle = time_error || last_use > now || now - last_use > idle_limit;
    if (!idle) continue;
    std::error_code remove_error;
    fs::remove_all(entry.path(), remove_error);
    if (remove_error) {
      ZLOG_DEBUG(kRunnerLogTarget, "failed to sweep idle claude session dir",
                 {"path", entry.path().string()}, {"error", remove_error.message()});
    }
  }
}

std::optional<fs::path> prepare_claude_isolation(const util::Uuid& task_id,
                                                 const std::optional<util::Uuid>& session_id) {
  const auto sessions = claude_sessions_dir();
  if (!sessions) return std::nullopt;
  const auto folder = *sessions / (session_id ? session_id->to_string()
                                              : fmt::format("task-{}", task_id.to_string()));
  if (is_set("ZEMBRIC_DISABLE_CLAUDE_ISOLATION")) return std::nullopt;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    ZLOG_WARN(kRunnerLogTarget,
              "could not create isolated claude config dir \u2014 using donor default",
              {"path", folder.string()}, {"error", error.message()});
    return std::nullopt;
  }
  ::chmod(sessions->c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  write_private(folder / kLastUseMarker, "1");

  bool seeded = file_exists(folder / ".claude.json");
  if (!seeded) {
    if (const auto source = claude_json_path()) {
      if (const auto bytes = read_whole(*source)) {
        const auto stripped = strip_claude_json_for_seed(*bytes);
        seeded = write_private(folder / ".claude.json", stripped ? *stripped : *bytes);
      }
    }
  }
  bool creds_seeded = false;
  if (const auto source = claude_credentials_path()) {
    if (const auto bytes = read_secret(*source)) {
      creds_seeded = write_private(folder / ".credentials.json", bytes->span());
    }
  }
  if (!creds_seeded) creds_seeded = file_exists(folder / ".credentials.json");
  if (!seeded && !creds_seeded && !claude_auth_in_env()) {
    ZLOG_WARN(kRunnerLogTarget,
              "no claude auth to seed (.claude.json / .credentials.json / env) \u2014 skipping "
              "config isolation",
              {"path", folder.string()});
    return std::nullopt;
  }
  ZLOG_INFO(kRunnerLogTarget,
            "config isolation engaged \u2014 relayed claude state kept off ~/.claude",
            {"dir", folder.string()}, {"seeded", seeded}, {"creds_seeded", creds_seeded});
  return folder;
}

void remove_task_claude_config(const util::Uuid& task_id) {
  const auto sessions = claude_sessions_dir();
  if (!sessions) return;
  std::error_code error;
  fs::remove_all(*sessions / fmt::format("task-{}", task_id.to_string()), error);
}

}  // namespace zembric::runner
