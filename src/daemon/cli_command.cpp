/*
 * Implements the building blocks of the command tree and the store of matched values. Arg builders
 * describe what a command accepts, Matches collects the texts found under each argument's id, and
 * the record makers read them back through typed getters. The getters expect values that were
 * already checked, so a missing or malformed one throws util::Error, not CliExit.
 */
#include "daemon/cli_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "daemon/cli_values.hpp"
#include "util/error.hpp"

namespace zembric::daemon::cli {

// Also switches the kind to Choice, replacing whatever kind the argument was created with. The
// listed views are not copied as text, so they must outlive the tree.
Arg& Arg::choices(std::vector<std::string_view> values) {
  kind = ValueKind::Choice;
  choice_list = std::move(values);
  return *this;
}

Arg& Arg::env(std::string_view name) {
  env_name = name;
  // The variable is read once, while the tree is built; later changes to the
  // environment do not reach this parse.
  const std::string variable(name);
  // An unset variable leaves env_value absent, while one set to nothing gives a present, empty
  // string.
  if (const char* value = std::getenv(variable.c_str())) env_value = value;
  return *this;
}

Arg option(std::string_view id, std::string_view long_name, std::string_view value_name,
           ValueKind kind) {
  Arg a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.kind = kind;
  return a;
}

Arg flag(std::string_view id, std::string_view long_name) {
  Arg a;
  a.id = id;
  a.long_name = long_name;
  a.kind = ValueKind::Flag;
  return a;
}

// Sets neither a long nor a short name, which is what makes is_positional() true.
Arg positional(std::string_view id, std::string_view value_name, ValueKind kind) {
  Arg a;
  a.id = id;
  a.value_name = value_name;
  a.kind = kind;
  return a;
}

void Matches::add(std::string_view id, std::string value) {
  auto it = values_.find(id);
  if (it == values_.end()) it = values_.emplace(std::string(id), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Matches::set(std::string_view id, std::string value) {
  if (auto it = values_.find(id); it != values_.end()) {
    it->second.assign(1, std::move(value));
  } else {
    values_.emplace(std::string(id), std::vector<std::string>{std::move(value)});
  }
}

// A flag is stored as an id with no values: has() finds it while text() returns nothing. Repeating
// the flag changes nothing.
void Matches::set_flag(std::string_view id) {
  if (!has(id)) values_.emplace(std::string(id), std::vector<std::string>{});
}

bool Matches::has(std::string_view id) const {
  return values_.find(id) != values_.end();
}

std::optional<std::string> Matches::text(std::string_view id) const {
  const auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  // The last value wins: after adding "1" and then "2", this returns "2", while values() returns
  // both.
  return it->second.back();
}

std::string Matches::value(std::string_view id) const {
  auto found = text(id);
  // The matcher fills every required or defaulted argument before any record
  // is built; reaching this is a fault in the command table.
  if (!found) throw util::Error("command line: no value for '" + std::string(id) + "'");
  return *std::move(found);
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::filesystem::path> Matches::path(std::string_view id) const {
  auto found = text(id);
  if (!found) return std::nullopt;
  return std::filesystem::path(*std::move(found));
}

std::uint64_t Matches::number(std::string_view id) const {
  const auto text = value(id);
  // Checks against the 64-bit limit alone; narrower ranges such as 0..=255 must be enforced before
  // the value is stored.
  const auto parsed = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
  if (!parsed.error.empty()) {
    throw util::Error("command line: unchecked number for '" + std::string(id) + "'");
  }
  return parsed.value;
}

std::optional<std::uint64_t> Matches::optional_number(std::string_view id) const {
  // Keeps an option that was not given apart from one given as 0.
  if (!text(id)) return std::nullopt;
  return number(id);
}

bool Command::answers_to(std::string_view word) const {
  return word == name ||
         std::find(visible_aliases.begin(), visible_aliases.end(), word) != visible_aliases.end() ||
         std::find(hidden_aliases.begin(), hidden_aliases.end(), word) != hidden_aliases.end();
}

const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    // Looks at direct children only, and the first match wins. The pointer refers into the
    // subcommands vector, so adding commands afterwards can invalidate it.
    if (sub.answers_to(word)) return &sub;
  }
  return nullptr;
}

}  // namespace zembric::daemon::cli
