#include "context/agent_files.hpp"

#include <system_error>

#include "context/bundle_files.hpp"
#include "log/log.hpp"
#include "protocol/context_bundle.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

// Splits at "\n"; a "\r" before it is part of the line ending. Stops after
// `limit` lines.
template <class Visit>
void for_each_line(std::string_view text, std::size_t limit, Visit&& visit) {
  std::size_t count = 0;
  while (count < limit && !text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++count;
    if (visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The folder's entries; nothing when it cannot be listed. Entries that fail
// while listing are passed over.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// The stem of "<stem>.md" (case-sensitive extension); ".md" alone has none.
std::optional<std::string> markdown_stem(const fs::path& file) {
  if (file.extension() != ".md") return std::nullopt;
  const std::string stem = file.stem().native();
  if (stem.empty()) return std::nullopt;
  return stem;
}

}  // namespace

std::optional<std::string> skill_description(std::string_view text) {
  std::optional<std::string> found;
  bool first = true;
  bool in_front_matter = false;
  for_each_line(text, SIZE_MAX, [&](std::string_view raw) {
    const std::string_view line = util::trim_white_space(raw);
    if (first) {
      first = false;
      if (line == "---") {
        in_front_matter = true;
        return false;
      }
    }
    if (in_front_matter) {
      if (line == "---") in_front_matter = false;
      return false;
    }
    if (line.empty()) return false;
    const std::string_view rest =
        util::trim_white_space(line.substr(std::min(line.find_first_not_of('#'), line.size())));
    if (rest.empty()) return false;
    if (rest.size() > kSkillDescriptionCap) {
      found = std::string(util::cut_at_char_boundary(rest, kSkillDescriptionCap)) + "...";
    } else {
      found = std::string(rest);
    }
    return true;
  });
  return found;
}

protocol::SlashCommandEntry split_slash_command(std::string name, std::string_view text) {
  protocol::SlashCommandEntry entry{
      .name = std::move(name), .body = std::string(text), .frontmatter = nlohmann::json::object()};
  if (!text.starts_with("---\n") && !text.starts_with("---\r\n")) return entry;
  const std::string_view rest = text.substr(text.find('\n') + 1);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return entry;
  entry.frontmatter = nlohmann::json{{"_raw", std::string(rest.substr(0, close))}};
  std::string_view body = rest.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  entry.body = std::string(body);
  return entry;
}

std::optional<std::string> agent_name_line(std::string_view text) {
  std::optional<std::string> name;
  for_each_line(text, 20, [&](std::string_view raw) {
    const std::string_view line = util::trim_white_space(raw);
    if (!line.starts_with("name:")) return false;
    std::string_view value = util::trim_white_space(line.substr(5));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (value.empty()) return false;
    name = std::string(value);
    return true;
  });
  return name;
}

void collect_skills(const fs::path& folder, SkillMap& skills) {
  const auto entries = list_folder(folder);
  if (!entries) {
    ZLOG_DEBUG(kBundleLogTarget, "skills dir not present — skipping", {"path", path_text(folder)});
    return;
  }
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().native();
    if (!util::is_valid_utf8(name)) continue;
    const fs::path skill_file = entry.path() / "SKILL.md";
    if (!is_regular_file_at(skill_file)) {
      ZLOG_DEBUG(kBundleLogTarget, "skill dir lacks SKILL.md — skipping", {"skill", name});
      continue;
    }
    std::string text;
    try {
      text = read_utf8_file(skill_file);
    } catch (...) {
      ZLOG_WARN(kBundleLogTarget, "failed to read SKILL.md", {"skill", name},
                {"error", util::error_chain_text(std::current_exception())});
      continue;
    }
    if (text.size() > kSkillTextCap) {
      ZLOG_WARN(kBundleLogTarget, "skill body exceeds cap — truncating before hash",
                {"skill", name}, {"bytes", static_cast<std::uint64_t>(text.size())},
                {"cap", static_cast<std::uint64_t>(kSkillTextCap)});
      text.resize(util::cut_at_char_boundary(text, kSkillTextCap).size());
    }
    protocol::SkillEntry skill{
        .name = name, .sha256 = protocol::sha256_hex(text), .description = skill_description(text)};
    skills.insert_or_assign(std::move(name), std::move(skill));
  }
}

void collect_slash_commands(const fs::path& folder, SlashCommandMap& commands) {
  const auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (entry.is_directory(ec)) continue;
    std::optional<std::string> name = markdown_stem(entry.path().filename());
    if (!name || !util::is_valid_utf8(*name)) continue;
    std::string text;
    try {
      text = read_utf8_file(entry.path());
    } catch (...) {
      ZLOG_WARN(kBundleLogTarget, "failed to read slash command", {"command", *name},
                {"error", util::error_chain_text(std::current_exception())});
      continue;
    }
    if (text.size() > kSlashCommandTextCap) {
      ZLOG_WARN(kBundleLogTarget, "slash command body exceeds cap — truncating", {"command", *name},
                {"bytes", static_cast<std::uint64_t>(text.size())},
                {"cap", static_cast<std::uint64_t>(kSlashCommandTextCap)});
      text.resize(util::cut_at_char_boundary(text, kSlashCommandTextCap).size());
      text += kTruncationMarker;
    }
    commands.insert_or_assign(*name, split_slash_command(*name, text));
  }
}

void collect_agents(const fs::path& folder, std::string_view source,
                    const std::set<std::string>& blocked, AgentMap& agents) {
  const auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::optional<std::string> stem = markdown_stem(entry.path().filename());
    if (!stem) continue;
    std::string text;
    try {
      text = read_utf8_file(entry.path());
    } catch (...) {
      continue;
    }
    if (text.size() > kAgentFileCap) continue;
    std::string name = agent_name_line(text).value_or(util::decode_utf8_lossy(*stem));
    if (name.empty() || blocked.contains(name)) continue;
    std::string key = std::string(source) + ":" + name;
    agents.insert_or_assign(std::move(key), protocol::AgentEntry{.name = std::move(name),
                                                                 .body = std::move(text),
                                                                 .source = std::string(source)});
  }
}

std::vector<protocol::SkillEntry> capped_skills(SkillMap skills) {
  if (skills.size() > kSkillsPerBundle) {
    ZLOG_WARN(kBundleLogTarget, "skills catalog hit cap — additional skills not shipped",
              {"count", static_cast<std::uint64_t>(skills.size())},
              {"cap", static_cast<std::uint64_t>(kSkillsPerBundle)});
  }
  std::vector<protocol::SkillEntry> out;
  for (auto& [name, skill] : skills) {
    if (out.size() == kSkillsPerBundle) break;
    out.push_back(std::move(skill));
  }
  return out;
}

std::vector<protocol::SlashCommandEntry> capped_slash_commands(SlashCommandMap commands) {
  std::vector<protocol::SlashCommandEntry> out;
  for (auto& [name, command] : commands) {
    if (out.size() == kSlashCommandsPerBundle) break;
    out.push_back(std::move(command));
  }
  return out;
}

std::vector<protocol::AgentEntry> agent_list(AgentMap agents) {
  std::vector<protocol::AgentEntry> out;
  out.reserve(agents.size());
  for (auto& [key, agent] : agents) out.push_back(std::move(agent));
  return out;
}

}  // namespace zembric::context
