#pragma once
// The command tree as data: one description of every command and argument
// drives matching, help output, error texts and the conversion into Commands.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cli.hpp"

namespace zembric::daemon::cli {

enum class ValueKind {
  Flag,     // takes no value
  Text,     // UTF-8 text
  Path,     // any bytes
  U8,       // 0..=255
  U32,      // unsigned 32-bit decimal
  U64,      // unsigned 64-bit decimal
  Uuid,     // one of the four UUID text forms
  Choice,   // one of `choices`, matched exactly
  Help,     // the parser's own -h / --help
  Version,  // the parser's own -V / --version
};

struct Arg {
  std::string_view id;         // the record field it fills
  std::string_view long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string_view value_name;
  ValueKind kind = ValueKind::Text;
  bool is_required = false;
  bool is_multiple = false;  // a positional that collects one or more words
  bool is_global = false;    // accepted on every subcommand below, value lands in Cli
  std::vector<std::string_view> choice_list;
  std::optional<std::string_view> default_text;
  std::string_view env_name;
  bool hides_env_value = false;          // secrets: help names the variable, never its value
  std::optional<std::string> env_value;  // read when the tree is built
  std::string_view help_text;
  std::string_view long_help_text;

  bool is_positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const {
    return kind != ValueKind::Flag && kind != ValueKind::Help && kind != ValueKind::Version;
  }

  Arg& short_flag(char c) {
    short_name = c;
    return *this;
  }
  Arg& required() {
    is_required = true;
    return *this;
  }
  Arg& multiple() {
    is_multiple = true;
    return *this;
  }
  Arg& global() {
    is_global = true;
    return *this;
  }
  Arg& choices(std::vector<std::string_view> values);
  Arg& defaults(std::string_view text) {
    default_text = text;
    return *this;
  }
  Arg& env(std::string_view name);
  Arg& hide_env_value() {
    hides_env_value = true;
    return *this;
  }
  Arg& help(std::string_view text) {
    help_text = text;
    return *this;
  }
  Arg& long_help(std::string_view text) {
    long_help_text = text;
    return *this;
  }
};

// option(): `--long <VALUE>`; flag(): `--long` alone; positional(): a bare word.
Arg option(std::string_view id, std::string_view long_name, std::string_view value_name,
           ValueKind kind = ValueKind::Text);
Arg flag(std::string_view id, std::string_view long_name);
Arg positional(std::string_view id, std::string_view value_name, ValueKind kind = ValueKind::Text);

// The checked values of one command's arguments, by id: explicit, then
// environment, then default. A flag is present when it was given.
class Matches {
 public:
  void add(std::string_view id, std::string value);  // appends
  void set(std::string_view id, std::string value);  // replaces
  void set_flag(std::string_view id);
  bool has(std::string_view id) const;

  bool flag(std::string_view id) const { return has(id); }
  std::optional<std::string> text(std::string_view id) const;
  // For arguments that are required or have a default.
  std::string value(std::string_view id) const;
  std::vector<std::string> values(std::string_view id) const;
  std::optional<std::filesystem::path> path(std::string_view id) const;
  std::uint64_t number(std::string_view id) const;
  std::optional<std::uint64_t> optional_number(std::string_view id) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Builds the record of a runnable command from its matches.
using MakeCommand = Commands (*)(const Matches&);

struct Command {
  std::string_view name;
  std::string_view about_text;
  std::string_view long_about_text;
  std::vector<std::string_view> visible_aliases;
  std::vector<std::string_view> hidden_aliases;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool is_help_command = false;  // the parser's own `help`
  std::string_view version_text;
  MakeCommand make = nullptr;

  explicit Command(std::string_view command_name) : name(command_name) {}

  Command& about(std::string_view text) {
    about_text = text;
    return *this;
  }
  Command& long_about(std::string_view text) {
    long_about_text = text;
    return *this;
  }
  Command& alias(std::string_view text) {
    visible_aliases.push_back(text);
    return *this;
  }
  Command& hidden_alias(std::string_view text) {
    hidden_aliases.push_back(text);
    return *this;
  }
  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& subcommand(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  Command& requires_subcommand() {
    subcommand_required = true;
    return *this;
  }
  Command& version(std::string_view text) {
    version_text = text;
    return *this;
  }
  Command& makes(MakeCommand f) {
    make = f;
    return *this;
  }

  bool answers_to(std::string_view word) const;
  const Command* find_subcommand(std::string_view word) const;
};

// A command without fields of its own, or one inside a group.
template <class Record>
Commands make_plain(const Matches&) {
  return Record{};
}
template <class Group, class Record>
Commands make_plain_in(const Matches&) {
  return Group{Record{}};
}

// The top-level command with its global options and the whole subcommand
// tree. Environment fallbacks are read here.
Command build_cli_command();
// Appends the fifteen top-level subcommands.
Command& build_daemon_cli(Command& top);
// Adds the eight subcommands of the `context` group.
Command& build_context_subcommands(Command& context);

}  // namespace zembric::daemon::cli
