#pragma once
// Skills, slash commands and agent definitions of the user and the project,
// each kind gathered into a map by name so that a project item replaces a
// user item of the same name, and capped so that no set-up can blow up a
// bundle.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalog_entries.hpp"

namespace zembric::context {

inline constexpr std::size_t kSkillTextCap = 262144;
inline constexpr std::size_t kSkillDescriptionCap = 200;
inline constexpr std::size_t kSlashCommandTextCap = 16384;
inline constexpr std::size_t kAgentFileCap = 65536;
inline constexpr std::size_t kSkillsPerBundle = 100;
inline constexpr std::size_t kSlashCommandsPerBundle = 100;

using SkillMap = std::map<std::string, protocol::SkillEntry>;
using SlashCommandMap = std::map<std::string, protocol::SlashCommandEntry>;
using AgentMap = std::map<std::string, protocol::AgentEntry>;  // "source:name"

// The first content line after an optional front-matter block, without its
// leading "#" marks; cut to 200 bytes plus "..." when longer.
std::optional<std::string> skill_description(std::string_view text);

// {"_raw": front matter} and the body after it, or {} and the whole text.
protocol::SlashCommandEntry split_slash_command(std::string name, std::string_view text);

// The "name:" line among the first 20 lines, without blanks and quotes.
std::optional<std::string> agent_name_line(std::string_view text);

void collect_skills(const std::filesystem::path& folder, SkillMap& skills);
void collect_slash_commands(const std::filesystem::path& folder, SlashCommandMap& commands);
void collect_agents(const std::filesystem::path& folder, std::string_view source,
                    const std::set<std::string>& blocked, AgentMap& agents);

// The first 100 skills by name ("skills catalog hit cap" when more).
std::vector<protocol::SkillEntry> capped_skills(SkillMap skills);
std::vector<protocol::SlashCommandEntry> capped_slash_commands(SlashCommandMap commands);
std::vector<protocol::AgentEntry> agent_list(AgentMap agents);

}  // namespace zembric::context
