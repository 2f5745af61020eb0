#include "context/instruction_files.hpp"

#include "context/bundle_files.hpp"
#include "log/log.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

std::string nearest_instruction_file(const fs::path& cwd, const char* name,
                                     std::uint64_t max_bytes) {
  if (auto path = find_nearest_file(cwd, name)) return read_capped_text_file(*path, max_bytes);
  return {};
}

std::string user_instruction_file(const fs::path& path, std::string_view absent_message,
                                  std::uint64_t max_bytes) {
  if (is_regular_file_at(path)) return read_capped_text_file(path, max_bytes);
  ZLOG_DEBUG(kBundleLogTarget, absent_message, {"path", path_text(path)});
  return {};
}

}  // namespace

std::string join_gemini_texts(const std::string& project, const std::string& user_global) {
  if (!project.empty() && !user_global.empty()) {
    return "# Project GEMINI.md\n\n" + project + "\n\n---\n\n# User-global GEMINI.md\n\n" +
           user_global;
  }
  return project.empty() ? user_global : project;
}

void collect_claude_instructions(const fs::path& cwd, const std::optional<fs::path>& home,
                                 std::uint64_t max_bytes, protocol::SystemInstructions& out) {
  out.claude_md = nearest_instruction_file(cwd, "CLAUDE.md", max_bytes);
  if (home) {
    out.user_global = user_instruction_file(*home / ".claude" / "CLAUDE.md",
                                            "user-global CLAUDE.md not present", max_bytes);
  }
}

void collect_agent_instructions(const fs::path& cwd, const std::optional<fs::path>& home,
                                std::uint64_t max_bytes, protocol::SystemInstructions& out) {
  out.agents_md = nearest_instruction_file(cwd, "AGENTS.md", max_bytes);
  const std::string project_gemini = nearest_instruction_file(cwd, "GEMINI.md", max_bytes);
  std::string user_gemini;
  if (home) {
    user_gemini = user_instruction_file(*home / ".gemini" / "GEMINI.md",
                                        "user-global GEMINI.md not present", max_bytes);
  }
  out.gemini_md = join_gemini_texts(project_gemini, user_gemini);
}

}  // namespace zembric::context
