// The words the person decides on when their hook asks about the agent's
// call, and the words that name their hook when it blocks one: what the call
// would do, on one line and never cut silently; the hook by its command and
// settings file to the person, by its matcher and settings file to the agent.

#include "user/question_words.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace zembric::user {
namespace {

using Json = nlohmann::json;

TEST(QuestionWords, WhatTheCallWouldDoOnOneLine) {
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    std::optional<std::string> expected;
  };
  // 240 characters are shown, so 300 leave the 60 that the expected text reports.
  const std::string long_command(300, 'x');
  std::string accented;
  // Each é takes two bytes in UTF-8. The limit counts characters: 240 of them are the 480 bytes
  // kept below, and 10 of the 250 remain. A cut after 240 bytes would show only half as many.
  for (int i = 0; i < 250; ++i) accented += "\u00e9";
  // Each line break, carriage return or tab turns into one space, so "\r\n\t" gives three.
  // Relative paths are resolved against /p/app, which takes ../up.txt to /p/up.txt, and a write's
  // content is left out. Arguments shown as JSON keep a line break as the escape \n and so stay on
  // one line.
  const Case cases[] = {
      {"the shell's command",
       "Bash",
       {{"command", "git push origin main"}},
       "command: git push origin main"},
      {"a command of several lines is one line",
       "Bash",
       {{"command", "echo a\necho b\r\n\tdone"}},
       "command: echo a echo b   done"},
      {"a long command is cut, saying how much is not shown",
       "Bash",
       {{"command", long_command}},
       "command: " + std::string(240, 'x') + "\u2026 (60 more characters not shown)"},
      {"a cut falls between characters",
       "Bash",
       {{"command", accented}},
       "command: " + accented.substr(0, 480) + "\u2026 (10 more characters not shown)"},
      {"a read's file, made absolute in the chat's folder",
       "Read",
       {{"path", "notes.txt"}},
       "file: /p/app/notes.txt"},
      {"a write's file, named as the model tool names it",
       "Write",
       {{"path", "../up.txt"}, {"content", "secret"}},
       "file: /p/up.txt"},
      {"an absolute file stays",
       "Write",
       {{"path", "/etc/hosts"}, {"content", ""}},
       "file: /etc/hosts"},
      {"an MCP tool's arguments",
       "mcp__github__create_issue",
       {{"title", "Crash\non start"}},
       R"(arguments: {"title":"Crash\non start"})"},
      {"an MCP tool without arguments says nothing more", "mcp__github__list", Json::object(),
       std::nullopt},
      {"a shell call without a command shows what it holds",
       "Bash",
       {{"script", "ls"}},
       R"(arguments: {"script":"ls"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_subject(c.tool, c.args, "/p/app"), c.expected);
  }
}

TEST(QuestionWords, WhatAnAllowForTheSessionCovers) {
  // The last argument decides how far the allow reaches: true for the rest of the chat, false for
  // the rest of the task.
  EXPECT_EQ(server_session_covers("github", "create_issue", true),
            "create_issue of github for the rest of this chat");
  EXPECT_EQ(server_session_covers("github", "create_issue", false),
            "create_issue of github for the rest of this task");
  EXPECT_EQ(hook_session_covers(), "this call only (your hook asks about each call)");
}

TEST(QuestionWords, AHooksBlockNamesTheHookAsEachSideMayKnowIt) {
  // This home does not exist on disk, so the shortening to ~ has to work without finding the
  // directory.
  const std::filesystem::path home = "/nonexistent-home/p";
  // The line break becomes a space, hence the two spaces before grep in the expected text. The
  // person sees the first 60 characters, which end at "sleep 30", and an ellipsis for the rest.
  const HookShown mine{"jq -r .tool_input.command |\n grep -q '^git push' && sleep 30; exit 0",
                       "Bash", home / ".claude" / "settings.json"};
  const HookShown projects{"./check.sh", "Write|Edit", "/work/app/.claude/settings.local.json"};
  // An empty asked means that the hook itself blocked the call; otherwise it tells how the
  // question to the person ended. A null to_person skips the check of the person's text for that
  // row.
  struct Case {
    const char* name;
    const HookShown* hook;
    const char* reason;
    std::optional<QuestionEnd> asked;
    const char* to_agent;
    const char* to_person;
  };
  // An empty reason changes the sentence: a plain block ends in "blocked the call", and a question
  // loses its parentheses. The project's settings file lies outside home and keeps its full path.
  const Case cases[] = {
      {"a time-out", &mine, "timed out after 5000 ms", std::nullopt,
       "the person's PreToolUse hook on 'Bash' in ~/.claude/settings.json: timed out after 5000 "
       "ms",
       "Your PreToolUse hook 'jq -r .tool_input.command |  grep -q '^git push' && sleep 30\u2026' "
       "in "
       "~/.claude/settings.json blocked the agent's Bash call: timed out after 5000 ms"},
      {"a block without a reason, of a project's own file", &projects, "", std::nullopt,
       "the person's PreToolUse hook on 'Write|Edit' in /work/app/.claude/settings.local.json "
       "blocked the call",
       "Your PreToolUse hook './check.sh' in /work/app/.claude/settings.local.json blocked the "
       "agent's Bash call."},
      {"a question nobody answered", &mine, "pushes need a look", QuestionEnd::unanswered,
       "the person's PreToolUse hook on 'Bash' in ~/.claude/settings.json asks the person about "
       "this call (pushes need a look), and they did not answer in time",
       nullptr},
      {"a question denied", &mine, "", QuestionEnd::denied,
       "the person's PreToolUse hook on 'Bash' in ~/.claude/settings.json asks the person about "
       "this call, and they denied it",
       nullptr},
      {"a question no chat showed", &mine, "pushes need a look", QuestionEnd::unseen,
       "the person's PreToolUse hook on 'Bash' in ~/.claude/settings.json asks the person about "
       "this call (pushes need a look), and no chat showed them the question in time",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to_agent = hook_block_for_agent(*c.hook, home, c.reason, c.asked);
    // The search below uses only the first 8 characters of the command, so it would also find a
    // shortened copy in the agent's text.
    EXPECT_EQ(to_agent, c.to_agent);
    // The command stays on this machine.
    EXPECT_EQ(to_agent.find(c.hook->command.substr(0, 8)), std::string::npos);
    if (c.to_person) EXPECT_EQ(hook_block_for_person(*c.hook, home, "Bash", c.reason), c.to_person);
  }
}

// A home reached through a link names its files "~/..." whichever way the
// path to the settings file was written.
TEST(QuestionWords, AHookInAHomeReachedThroughALinkIsInHome) {
  const test::TempDir dir;
  // The temporary directory may itself lie behind a link. Resolving it first leaves home as the
  // only link in these paths.
  const auto real = std::filesystem::canonical(dir.path()) / "real";
  std::filesystem::create_directories(real / ".claude");
  const auto home = std::filesystem::canonical(dir.path()) / "home";
  std::filesystem::create_directory_symlink(real, home);
  // One path goes through the link and the other through the real directory; both must give the
  // same text. Only the .claude directory exists, the settings file is never created.
  for (const auto& settings :
       {home / ".claude" / "settings.json", real / ".claude" / "settings.json"}) {
    SCOPED_TRACE(settings.string());
    EXPECT_EQ(
        hook_block_for_agent(HookShown{"./check.sh", "Bash", settings}, home, "", std::nullopt),
        "the person's PreToolUse hook on 'Bash' in ~/.claude/settings.json blocked the call");
  }
}

}  // namespace
}  // namespace zembric::user
