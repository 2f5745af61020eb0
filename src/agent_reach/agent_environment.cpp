#include "agent_reach/agent_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>

extern char** environ;

namespace zembric::agent_reach {

namespace {

constexpr std::array<std::string_view, 5> kSecretMarks = {"KEY", "TOKEN", "SECRET", "PASSWORD",
                                                          "CREDENTIAL"};
constexpr std::string_view kDaemonPrefix = "ZEMBRIC_";

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

bool withheld_from_agent(std::string_view name) {
  const auto folded = upper(name);
  if (folded.starts_with(kDaemonPrefix)) return true;
  return std::any_of(kSecretMarks.begin(), kSecretMarks.end(),
                     [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

EnvironmentChanges agent_environment(const std::vector<std::string>& daemon,
                                     const std::map<std::string, std::string>& own) {
  EnvironmentChanges changes;
  for (const auto& entry : daemon) {
    // An entry without '=' is a name all the same: a child started from
    // this environment would get it as written.
    const auto name = entry.substr(0, entry.find('='));
    if (withheld_from_agent(name)) changes.insert_or_assign(name, std::nullopt);
  }
  for (const auto& [name, value] : own) changes.insert_or_assign(name, value);
  return changes;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace zembric::agent_reach
