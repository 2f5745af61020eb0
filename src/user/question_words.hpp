#pragma once
// The words of a question put to the person about the agent's call, and of
// what the person's hook said about it. The person decides on what the
// question shows them, so it shows what the call would do (the command, the
// file) on one line, and what an allow for the session would let through.
// A hook is named by what the person wrote and where they wrote it: to them
// by its command and settings file; to the agent by its event, matcher and
// settings file, since a hook's command never leaves this machine. Neither
// sees the hook's id, which tells nobody anything.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::user {

// What the call `tool_name` (as hooks see it: "Bash", "Read", "Write", an
// MCP tool's name) with the relayed `tool_args` is about, as one line of the
// question: "command: …" for the shell, "file: …" for the file tools (made
// absolute in `cwd`, as the model tool shows it), else "arguments: …" (none
// when there are none). A long text is cut, saying how much is not shown.
std::optional<std::string> call_subject(std::string_view tool_name, const nlohmann::json& tool_args,
                                        const std::filesystem::path& cwd);

// What an allow for the session of a question about `tool` of the MCP
// server `server` covers, as this machine keeps it: that tool of that
// server, for the rest of the chat (`chat`) or else of the task.
std::string server_session_covers(std::string_view server, std::string_view tool, bool chat);

// What it covers for a question the person's hook asks: this call alone.
// The hook judges each call on what it does, and asks again whenever it
// wants the person to look; an allow kept for the tool would let through
// calls the person never saw that their hook wanted them to see.
std::string hook_session_covers();

// A person's hook as this machine knows it.
struct HookShown {
  std::string command;
  std::string matcher;
  std::filesystem::path settings_file;
};

// The hook's command line on one line of the terminal: its start, with line
// breaks and tabs as spaces.
std::string one_line_command(std::string_view command);

// The hook as the agent hears it named ("the person's PreToolUse hook on
// 'Bash' in ~/.claude/settings.json") and as the person does ("Your
// PreToolUse hook '<command>' in …"), `home` shown as "~".
std::string hook_named_to_agent(const HookShown& hook, const std::filesystem::path& home);
std::string hook_named_to_person(const HookShown& hook, const std::filesystem::path& home);

// How the question the hook asked ended without an allow.
enum class QuestionEnd {
  denied,      // the person answered no
  unanswered,  // a chat showed it, and the time ran out
  unseen,      // no chat showed it to the person in its time
  no_time,     // the donor's wait left no time to ask
  withdrawn,   // the donor stopped waiting while it was asked
};

// Said to the agent about the hook's block, with `reason` (the hook's own
// words, or why it failed): the hook by its matcher and settings file
// (`home` shown as "~"). When the hook asked the person, `asked` says how
// their question ended, and `reason` is what the hook asked with.
std::string hook_block_for_agent(const HookShown& hook, const std::filesystem::path& home,
                                 std::string_view reason, std::optional<QuestionEnd> asked);

// Told to the person in the chat about the hook's block of the agent's call
// of `tool_name`: the hook by its command and settings file.
std::string hook_block_for_person(const HookShown& hook, const std::filesystem::path& home,
                                  std::string_view tool_name, std::string_view reason);

// Said to the agent when the person's hooks `hooks` kept changing each
// other's forms of its call: each by its matcher and settings file.
std::string unsettled_hooks_for_agent(const std::vector<HookShown>& hooks,
                                      const std::filesystem::path& home);

// Told to the person in the chat when their hooks `hooks` kept changing each
// other's forms of the agent's call of `tool_name`: each by its command and
// settings file.
std::string unsettled_hooks_for_person(const std::vector<HookShown>& hooks,
                                       const std::filesystem::path& home,
                                       std::string_view tool_name);

}  // namespace zembric::user
