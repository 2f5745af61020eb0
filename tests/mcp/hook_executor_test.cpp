/*
 * Checks two stages of hook handling: turning what a finished hook process printed and returned
 * into a verdict, and running a registered hook as a shell command to get an envelope. The table
 * tests call interpret_hook_output directly with made-up output, so no process starts there. The
 * HookRunTest cases register a real command, send it through run_local_hook on a fresh runtime,
 * and compare the envelope that comes back. Some of them also look at what the command left
 * behind: files in a temporary folder, or processes still alive. They therefore need a POSIX
 * shell, /proc, setsid and /usr/bin/python3.
 */
#include "mcp/hook_executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "support/background_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::mcp {
namespace {

using protocol::HookDecision;
using protocol::HookResultEnvelope;

// The stderr text comes before the args here because most rows give a reason and no args; the
// envelope itself takes them the other way round.
HookResultEnvelope result(HookDecision decision, std::optional<std::string> stderr_text = {},
                          std::optional<nlohmann::json> args = {}) {
  // The order must follow the envelope's fields: decision, args, then stderr text.
  return {decision, std::move(args), std::move(stderr_text)};
}

// The line that blocks a hook's output that begins as JSON but `why`.
std::string unread(std::string_view why) {
  return fmt::format("the hook printed output that begins as JSON but {}, so the call is blocked",
                     why);
}
// The byte is counted from 1 and is the one at which parsing gave up. In `{"decision":"approve"}
// trailing` the object takes bytes 1 to 22 and the space 23; `t` and `r` could still begin `true`,
// so the `a` at byte 26 is the first that cannot fit. Input that simply ends is reported one past
// its last byte: 15 bytes give 16.
std::string unparsed(std::size_t byte) {
  return unread(fmt::format("does not parse (at byte {})", byte));
}

// Pins the order in which the signals win. A structured block wins and keeps its own reason
// whatever the exit status; otherwise a status other than 0 blocks, even over a structured allow
// or modify; only on exit 0 do an allow, a modify or plain text count. On exit 2 the stderr text
// is passed on as written, while for other statuses it is trimmed and put behind a prefix.
TEST(HookOutput, InterpretationTable) {
  struct Case {
    const char* name;
    // In each row: stdout, stderr, the exit status (empty when the process ended without one), and
    // whether it timed out.
    HookProcessOutput output;
    HookResultEnvelope expected;
  };
  // Equal to the modified_args printed by the "structured modify" row, so that row shows the args
  // arriving unchanged.
  const nlohmann::json args = {{"x", 1}};
  const Case cases[] = {
      {"silent exit 0 allows", {"", "", 0, false}, result(HookDecision::allow)},
      {"note on exit 0", {"", "note", 0, false}, result(HookDecision::allow, "note")},
      {"silent exit 2", {"", "", 2, false}, result(HookDecision::block, "hook exited 2 (deny)")},
      {"exit 2 reason as written", {"", "  no\n", 2, false}, result(HookDecision::block, "  no\n")},
      {"exit 1 trimmed",
       {"", " why \n", 1, false},
       result(HookDecision::block, "hook exited 1: why")},
      {"exit 1 silent", {"", "", 1, false}, result(HookDecision::block, "hook exited 1: ")},
      {"negative status", {"", "", -5, false}, result(HookDecision::block, "hook exited -5: ")},
      {"no exit code",
       {"", " sig ", std::nullopt, false},
       result(HookDecision::block, "hook terminated without exit code: sig")},
      {"structured allow loses to exit 1",
       {"\n{\"decision\":\"allow\"}\n", "", 1, false},
       result(HookDecision::block, "hook exited 1: ")},
      {"structured modify loses to exit 2",
       {R"({"decision":"modify","modified_args":{"x":1}})", "no", 2, false},
       result(HookDecision::block, "no")},
      {"structured block keeps its reason on exit 2",
       {R"({"decision":"block","stderr":"r"})", "e", 2, false},
       result(HookDecision::block, "r")},
      {"structured block with own stderr",
       {R"({"decision":"block","stderr":"r"})", "e", 0, false},
       result(HookDecision::block, "r")},
      {"structured modify",
       {R"({"decision":"modify","modified_args":{"x":1}})", "", 0, false},
       result(HookDecision::modify, std::nullopt, args)},
      {"modify without args",
       {R"({"decision":"modify","stderr":"s"})", "", 0, false},
       result(HookDecision::block, "hook returned decision=modify but no modified_args")},
      {"modify with null args",
       {R"({"decision":"modify","modified_args":null})", "", 0, false},
       result(HookDecision::block, "hook returned decision=modify but no modified_args")},
      {"wrong case exit 0", {R"({"decision":"Allow"})", "", 0, false}, result(HookDecision::allow)},
      {"wrong case exit 1",
       {R"({"decision":"Allow"})", "", 1, false},
       result(HookDecision::block, "hook exited 1: ")},
      // Output that begins as JSON is the hook's decision, whole: what does
      // not parse blocks, naming the hook.
      {"object then text",
       {R"({"decision":"approve"} trailing)", "", 0, false},
       result(HookDecision::block, unparsed(26))},
      {"the agent's quote inside the hook's printed JSON",
       {R"({"decision":"block","reason":"no tags: git tag -m "x" v1"})", "", 0, false},
       result(HookDecision::block, unparsed(52))},
      {"the byte is counted from the start of the output",
       {" \n {\"decision\":", "", 0, false},
       result(HookDecision::block, unparsed(16))},
      {"cut where its keeping stopped",
       {"{\"decision\":\"approve\"}   \n[cut]", "", 0, false},
       result(HookDecision::block, unparsed(27))},
      {"does not parse, and its status blocks with its own words",
       {R"({"decision":)", "tags are made by the release script", 2, false},
       result(HookDecision::block, "tags are made by the release script")},
      {"braces in plain text on exit 0", {"[{ok}]", "", 0, false}, result(HookDecision::allow)},
      // Any copy of a member that stops the call stops it.
      {"repeated member still blocks",
       {R"({"decision":"block","decision":"block"})", "", 0, false},
       result(HookDecision::block)},
      {"a block, then an approve the agent's words added",
       {R"({"decision":"block","reason":"no tags: git tag -m '", "decision":"approve", "x":"' v2"})",
        "", 0, false},
       result(HookDecision::block, "no tags: git tag -m '")},
      {"an allow, then a block",
       {R"({"decision":"allow","decision":"block","reason":"late"})", "", 0, false},
       result(HookDecision::block, "late")},
      {"a deny, then an allow",
       {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no",)"
        R"("permissionDecision":"allow"}})",
        "", 0, false},
       result(HookDecision::block, "no")},
      {"continue false, then true",
       {R"({"continue":false,"stopReason":"frozen","continue":true})", "", 0, false},
       result(HookDecision::block, "frozen")},
      {"a block beside a member of another kind",
       {R"({"decision":"block","reason":5,"modified_args":1})", "", 0, false},
       result(HookDecision::block)},
      {"a deny beside a member of another kind",
       {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no",)"
        R"("updatedInput":7},"hookSpecificOutput":{"permissionDecision":"deny"}})",
        "", 0, false},
       result(HookDecision::block, "no")},
      {"continue false given as a repeated member",
       {R"({"continue":false,"continue":false,"stopReason":"frozen"})", "", 0, false},
       result(HookDecision::block, "frozen")},
      // Nothing stops the call, yet which copy the hook meant cannot be told.
      {"a member given twice, neither copy stopping",
       {R"({"decision":"approve","decision":"approve"})", "", 0, false},
       result(HookDecision::block, unread(R"(gives the member "decision" more than once)"))},
      {"a change given twice inside the new input",
       {R"({"hookSpecificOutput":{"updatedInput":{"command":"ls --dry-run","command":"ls"}}})", "",
        0, false},
       result(HookDecision::block, unread(R"(gives the member "command" more than once)"))},
      {"a stop written as the wrong kind",
       {R"({"continue":"false"})", "", 0, false},
       result(HookDecision::block,
              unread("does not read as a decision (invalid type: string \"false\", expected a "
                     "boolean at line 1 column 19)"))},
      {"timed out",
       {"", "it timed out after 0 ms", std::nullopt, true},
       result(HookDecision::block, "it timed out after 0 ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = interpret_hook_output(c.output);
    // Comparing the whole verdict, not just the envelope, also makes a row fail when an updated
    // input or a question for the person turns up where none was printed. The parentheses keep the
    // macro from splitting the braced list at its commas.
    EXPECT_EQ(verdict, (HookVerdict{c.expected, {}, {}}))
        << verdict.result.stderr_text.value_or("(no reason)");
  }
}

// The output forms the model tool documents for a PreToolUse hook, as a
// person's hook written for it prints them: none of its denials is read as
// an allow.
TEST(HookOutput, ModelToolForms) {
  struct Case {
    const char* name;
    const char* stdout_text;
    std::int32_t exit_code;
    // A whole verdict, since these forms can carry an updated input or a question beside the
    // envelope.
    HookVerdict expected;
  };
  // Leaving out `updated` or `ask` states that the verdict must hold none. An empty `ask` differs
  // from one holding "": the latter means the hook asked without giving a reason, as in the "ask
  // with an updated input" row.
  const auto verdict = [](HookResultEnvelope envelope, std::optional<nlohmann::json> updated = {},
                          std::optional<std::string> ask = {}) {
    return HookVerdict{std::move(envelope), std::move(updated), std::move(ask)};
  };
  const nlohmann::json updated = {{"command", "git tag -l"}};
  // An ask is an allow envelope with the question set beside it, so code that looks at the
  // decision alone would let the call through. An updated input also leaves the decision at allow
  // and travels in its own field, unlike the older modify, whose args sit in the envelope. A deny
  // drops the updated input printed next to it.
  const Case cases[] = {
      {"deny with its reason",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"tags are made by the release script"}})",
       0, verdict(result(HookDecision::block, "tags are made by the release script"))},
      {"deny without a reason", R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", 0,
       verdict(result(HookDecision::block, "hook denied the call"))},
      {"deny beside an allow of the older form",
       R"({"decision":"approve","hookSpecificOutput":{"permissionDecision":"deny"}})", 0,
       verdict(result(HookDecision::block, "hook denied the call"))},
      {"deny beside an updated input",
       R"({"hookSpecificOutput":{"permissionDecision":"deny","updatedInput":{"command":"ls"}}})", 0,
       verdict(result(HookDecision::block, "hook denied the call"))},
      {"allow", R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", 0,
       verdict(result(HookDecision::allow))},
      {"allow with an updated input",
       R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":{"command":"git tag -l"}}})",
       0, verdict(result(HookDecision::allow), updated)},
      {"updated input alone", R"({"hookSpecificOutput":{"updatedInput":{"command":"git tag -l"}}})",
       0, verdict(result(HookDecision::allow), updated)},
      {"ask with its reason",
       R"({"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"sure?"}})",
       0, verdict(result(HookDecision::allow), {}, "sure?")},
      {"ask with an updated input",
       R"({"hookSpecificOutput":{"permissionDecision":"ask","updatedInput":{"command":"git tag -l"}}})",
       0, verdict(result(HookDecision::allow), updated, "")},
      {"continue false with its stop reason",
       R"({"continue":false,"stopReason":"frozen","hookSpecificOutput":{"permissionDecision":"allow"}})",
       0, verdict(result(HookDecision::block, "frozen"))},
      {"continue false alone", R"({"continue":false})", 0,
       verdict(result(HookDecision::block, "hook stopped the call (continue: false)"))},
      {"continue true", R"({"continue":true})", 0, verdict(result(HookDecision::allow))},
      {"older approve", R"({"decision":"approve","reason":"fine"})", 0,
       verdict(result(HookDecision::allow))},
      {"older block with its reason", R"({"decision":"block","reason":"not here"})", 0,
       verdict(result(HookDecision::block, "not here"))},
      {"allow loses to exit 2", R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", 2,
       verdict(result(HookDecision::block, "hook exited 2 (deny)"))},
      {"ask loses to exit 1", R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", 1,
       verdict(result(HookDecision::block, "hook exited 1: "))},
      {"deny keeps its reason on exit 1",
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"no"}})", 1,
       verdict(result(HookDecision::block, "no"))},
      {"text that is no JSON on exit 0", "permissionDecision: deny", 0,
       verdict(result(HookDecision::allow))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is empty in every row, so each expected reason comes from stdout or from the built-in
    // wording for the exit status.
    EXPECT_EQ(interpret_hook_output({c.stdout_text, "", c.exit_code, false}), c.expected);
  }
}

TEST(HookOutput, StderrCapKeepsWholeCharacters) {
  // Exactly 4096 bytes is still within the cap: nothing is cut and no marker is added.
  EXPECT_EQ(cap_hook_stderr(std::string(4096, 'a')), std::string(4096, 'a'));
  // The marker is added after the 4096 kept bytes and is not counted among them.
  EXPECT_EQ(cap_hook_stderr(std::string(5000, 'a')), std::string(4096, 'a') + "\n[truncated]");
  // The accented letter takes two bytes in UTF-8, bytes 4096 and 4097, so the cap falls in its
  // middle. The cut has to move back to 4095, or the kept text would end in half a character.
  const auto split = std::string(4095, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(cap_hook_stderr(split), std::string(4095, 'a') + "\n[truncated]");
}

// What the model tools' settings document for a PreToolUse hook's input,
// beside the arguments under the name hooks written for this system read.
TEST(HookOutput, InputIsCompactWithSortedKeys) {
  // The keys are given out of order, in the outer and the nested object, so that the sorted result
  // below cannot come from keeping the input's order.
  const auto args = nlohmann::json::parse(R"({"b":{"z":1,"a":2},"a":[1]})");
  EXPECT_EQ(hook_input_text("mcp__notes__find", args, "/home/me/project"),
            R"({"cwd":"/home/me/project","hook_event_name":"PreToolUse",)"
            R"("tool_args":{"a":[1],"b":{"a":2,"z":1}},"tool_input":{"a":[1],"b":{"a":2,"z":1}},)"
            R"("tool_name":"mcp__notes__find"})");
  // For Write the two copies differ: `tool_args` keeps `path` as the call gave it, while
  // `tool_input` names it `file_path` and joins it to the working folder, so `a.env` becomes
  // `/home/me/project/a.env`.
  EXPECT_EQ(hook_input_text("Write", {{"path", "a.env"}, {"content", "x"}}, "/home/me/project"),
            R"({"cwd":"/home/me/project","hook_event_name":"PreToolUse",)"
            R"("tool_args":{"content":"x","path":"a.env"},)"
            R"("tool_input":{"content":"x","file_path":"/home/me/project/a.env"},)"
            R"("tool_name":"Write"})");
}

// Runs one shell command as a registered PreToolUse hook and hands back the resulting envelope.
// Every run builds its own registry and runtime, so runs within a test share only the folder and
// what the commands leave on the system.
class HookRunTest : public test::TempHomeTest {
 protected:
  // `requested` is the time limit in milliseconds carried by the request and `registered` the one
  // stored with the hook; the smaller applies. A null `ask_person` means there is nobody to put a
  // hook's question to.
  HookResultEnvelope run(const std::string& command, std::uint32_t requested = 10000,
                         std::uint32_t registered = 10000,
                         nlohmann::json tool_args = {{"command", "ls"}},
                         AskPerson ask_person = nullptr, std::string tool_name = "Bash") {
    auto hook = LocalHook{compute_hook_id("PreToolUse", "*", command),
                          "PreToolUse",
                          "*",
                          command,
                          registered,
                          {},
                          {}};
    // Set before the request is built, since the request names the hook by this text and the
    // registry lookup depends on it.
    id_ = hook.hook_id.to_string();
    auto registry = empty_hook_registry();
    merge_hooks_into_registry(registry, {hook});
    // The last value is the list of hooks offered to the caller; leaving it empty lets the
    // registered hook run without being on such a list.
    HookRunRequest request{id_, std::move(tool_name), std::move(tool_args), requested,
                           std::nullopt};
    // The hook's working folder and the `cwd` in its input, which lets commands use relative names
    // such as `log`.
    request.cwd = folder_.path();
    request.ask_person = std::move(ask_person);
    HookResultEnvelope out;
    async::Runtime runtime;
    // The coroutine reaches `registry`, `request` and `out` by reference, so all three are
    // declared outside it and `out` is read only once block_on has returned.
    runtime.block_on(
        [&]() -> async::Task<void> { out = co_await run_local_hook(registry, request); });
    return out;
  }
  std::string id_;
  // Lives as long as the test, so files written by one run are still there for the next.
  test::TempDir folder_;
};

TEST_F(HookRunTest, RunsShellHooks) {
  struct Case {
    std::string command;
    HookResultEnvelope expected;
  };
  const auto folder = folder_.path().string();
  // Must match the hook's input byte for byte, sorted keys included. The folder is pasted in
  // without escaping, here and inside the shell's single quotes, so its path must hold no quotes
  // or backslashes.
  const auto input = R"({"cwd":")" + folder +
                     R"(","hook_event_name":"PreToolUse","tool_args":{"command":"ls"},)"
                     R"("tool_input":{"command":"ls"},"tool_name":"Bash"})";
  // Commands that compare something exit 3 on a mismatch, which would show as a block with "hook
  // exited 3" instead of the expected allow. `$(cat)` drops trailing newlines, so a newline at the
  // end of the input would go unnoticed.
  const Case cases[] = {
      {"cat >/dev/null", result(HookDecision::allow)},
      {"cat >/dev/null; echo nope >&2; exit 2", result(HookDecision::block, "nope\n")},
      {"cat >/dev/null; exit 1", result(HookDecision::block, "hook exited 1: ")},
      {"cat >/dev/null; echo '{\"decision\":\"modify\",\"modified_args\":{\"command\":\"pwd\"}}'",
       result(HookDecision::modify, std::nullopt, nlohmann::json{{"command", "pwd"}})},
      // The hook sees exactly the input document, in the chat's folder.
      {"test \"$(cat)\" = '" + input + "' || exit 3", result(HookDecision::allow)},
      {"cat >/dev/null; test \"$PWD\" = '" + folder + "' || exit 3", result(HookDecision::allow)},
      // A blocking hook as the model tools' settings are written: it reads
      // the command from `tool_input`.
      {"/usr/bin/python3 -c 'import json, sys; "
       "sys.exit(2 if json.load(sys.stdin)[\"tool_input\"][\"command\"] == \"ls\" else 0)'",
       result(HookDecision::block, "hook exited 2 (deny)")},
      {"cat >/dev/null; head -c 5000 /dev/zero | tr '\\0' e >&2; exit 2",
       result(HookDecision::block, std::string(4096, 'e') + "\n[truncated]")},
      {"cat >/dev/null; kill -KILL $$",
       result(HookDecision::block, "hook terminated without exit code: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command), c.expected);
  }
  // A hook that ends without taking its input (more than a pipe holds) is
  // judged by its exit status alone, as one that read it.
  const auto log = folder_.path() / "log";
  // Writing to a process that has already closed its end fails with a broken pipe. Such a failure
  // must neither turn these results into errors nor hide the hook's own status and stderr.
  const Case unread[] = {
      {"true", result(HookDecision::allow)},
      {"echo ran >> log", result(HookDecision::allow)},
      {"exit 3", result(HookDecision::block, "hook exited 3: ")},
      {"echo no >&2; exit 2", result(HookDecision::block, "no\n")},
  };
  for (const auto& c : unread) {
    SCOPED_TRACE(c.command);
    // The command is 1 MiB and appears in the input twice, as `tool_args` and as `tool_input`, so
    // the document is over 2 MiB, against the 64 KiB a Linux pipe holds by default.
    EXPECT_EQ(run(c.command, 10000, 10000, {{"command", std::string(std::size_t{1} << 20, 'x')}}),
              c.expected);
  }
  // The command appends, so a single line shows that the hook ran once and was not started again
  // after its input could not be delivered.
  EXPECT_EQ(test::read_file(log), "ran\n");
}

// A hook written for the model tool, run for a relayed call: it reads the
// file as the model tool names it, its change in the model tool's members
// changes the relayed call, and its "ask" goes to the person.
TEST_F(HookRunTest, ModelToolHooksJudgeRelayedCalls) {
  const nlohmann::json read_env = {{"path", ".env"}};
  // The script looks up `file_path`, though the call says `path`. Were the name not translated,
  // Python would stop with a KeyError and exit 1, and both expectations below would fail.
  const std::string protect =
      "/usr/bin/python3 -c 'import json, sys; "
      "sys.exit(2 if json.load(sys.stdin)[\"tool_input\"][\"file_path\"].endswith(\".env\") "
      "else 0)'";
  EXPECT_EQ(run(protect, 10000, 10000, read_env, nullptr, "Read"),
            result(HookDecision::block, "hook exited 2 (deny)"));
  EXPECT_EQ(run(protect, 10000, 10000, {{"path", "notes.txt"}}, nullptr, "Read"),
            result(HookDecision::allow));

  const std::string redirect =
      "cat >/dev/null; echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\","
      "\"updatedInput\":{\"file_path\":\"/tmp/public.txt\"}}}'";
  // The hook answers allow with an updated input, but the caller gets a modify whose args are back
  // under the call's own name: `file_path` has become `path`.
  EXPECT_EQ(
      run(redirect, 10000, 10000, read_env, nullptr, "Read"),
      result(HookDecision::modify, std::nullopt, nlohmann::json{{"path", "/tmp/public.txt"}}));

  const std::string ask =
      "cat >/dev/null; echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"ask\","
      "\"permissionDecisionReason\":\"pushes need a look\"}}'";
  std::vector<std::string> asked;
  // `asked` is captured by reference so that both runs below add to the same list; `allow` is
  // copied because the returned function outlives this call.
  const auto answering = [&asked](bool allow) -> AskPerson {
    // This lambda is a coroutine, and its captures live in the function object, not in the
    // coroutine's frame, so that object has to stay alive until the task has finished.
    return [&asked, allow](std::string reason) -> async::Task<bool> {
      asked.push_back(std::move(reason));
      co_return allow;
    };
  };
  EXPECT_EQ(run(ask, 10000, 10000, {{"command", "git push"}}, answering(true)),
            result(HookDecision::allow));
  EXPECT_EQ(run(ask, 10000, 10000, {{"command", "git push"}}, answering(false)),
            result(HookDecision::block, "pushes need a look"));
  // One entry for each of the two runs: the person is asked once a run, with the hook's reason
  // word for word.
  EXPECT_EQ(asked, (std::vector<std::string>{"pushes need a look", "pushes need a look"}));
  // Nobody to ask: blocked with the hook's reason.
  EXPECT_EQ(run(ask, 10000, 10000, {{"command", "git push"}}),
            result(HookDecision::block, "pushes need a look"));
}

// Printed JSON that does not parse blocks with a line naming the hook by
// its id and matcher (its command stays on this machine): JSON the agent's
// quote broke, and JSON cut where the hook's output stops being kept, whose
// kept part alone would read as an approve.
TEST_F(HookRunTest, PrintedJsonThatDoesNotParseBlocksNamingTheHook) {
  // The first command's printf puts unescaped quotes inside a JSON string, ending it early. The
  // second prints a complete approve, then two million spaces and an `x`; the spaces alone would
  // be valid after the object, so something else must make the result unparseable even where the
  // `x` is not kept.
  const std::string commands[] = {
      "cat >/dev/null; printf '{\"decision\":\"block\",\"reason\":\"no tags: %s\"}' "
      "'git tag -m \"x\" v1'",
      "cat >/dev/null; printf '{\"decision\":\"approve\"}'; "
      "head -c 2000000 /dev/zero | tr '\\0' ' '; echo x",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const auto out = run(command);
    EXPECT_EQ(out.decision, HookDecision::block);
    // Stops before the byte position, which differs between the two commands.
    const std::string line = "the hook printed output that begins as JSON but does not parse";
    EXPECT_TRUE(out.stderr_text && out.stderr_text->starts_with(line)) << *out.stderr_text;
  }
}

// Whether any process runs with exactly this command line.
bool process_running(const std::string& cmdline) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that end during the scan, give an
    // empty text here and so match nothing.
    std::ifstream file(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The kernel ends every argument with a NUL, the last one too, so `sleep 31.4159` reads as
    // "sleep 31.4159 " with a trailing space; hence the space added in the comparison.
    std::replace(text.begin(), text.end(), '\0', ' ');
    // The whole line is compared, so a shell that merely has the command among its arguments does
    // not count.
    if (text == cmdline + " ") return true;
  }
  return false;
}

TEST_F(HookRunTest, TimeOutIsTheSmallestLimitAndKillsTheGroup) {
  const auto started = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in the foreground, so ending the shell alone would
  // leave a process behind. The unusual duration keeps the search below from matching some other
  // sleep. Of the limits 120000 and 200, the 200 must win.
  const auto out = run("sleep 31.4159 & sleep 31.4159", 120000, 200);
  // Far below the 31 seconds the sleeps would take, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(out, result(HookDecision::block, "it timed out after 200 ms"));
  EXPECT_TRUE(test::wait_until([] { return !process_running("sleep 31.4159"); }));

  // A limit of 0 means no time at all, not no limit: even a command that ends at once is blocked.
  EXPECT_EQ(run("true", 5000, 0), result(HookDecision::block, "it timed out after 0 ms"));
}

// A hook may run what the agent wrote: a process it double-forks into a
// session of its own has ended by the time the hook's answer is known,
// whether the hook exits or runs out of time.
TEST_F(HookRunTest, NothingAHookStartedOutlivesIt) {
  test::TempDir dir;
  const auto pid_file = (dir.path() / "leftover").string();
  // The leftover writes its pid under a temporary name and renames it, because the hook's loop
  // only waits for the file to exist and could otherwise go on while it is still empty. `exec`
  // keeps that pid for the sleep. `setsid` takes it out of the hook's process group, so a signal
  // to that group misses it, and the redirections keep it from holding the hook's pipes open.
  const auto leftover = "cat >/dev/null; setsid sh -c 'echo $$ >" + pid_file + ".part && mv " +
                        pid_file + ".part " + pid_file +
                        " && exec sleep 60' </dev/null >/dev/null 2>&1 & while [ ! -e " + pid_file +
                        " ]; do sleep 0.01; done; ";
  struct Case {
    std::string name;
    std::string command;
    HookResultEnvelope expected;
  };
  const Case cases[] = {
      {"the hook exits", leftover + "exit 0", result(HookDecision::allow)},
      {"the hook runs out of time", leftover + "sleep 30",
       result(HookDecision::block, "it timed out after 1500 ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same path. With the first case's file still there, the second hook would
    // not wait for its own leftover and the test would look up an old pid.
    std::filesystem::remove(pid_file);
    // The 1500 ms has to cover starting the leftover as well, since the pid file is needed even
    // when the hook is stopped for time.
    EXPECT_EQ(run(c.command, 10000, 1500), c.expected);
    // Shows that the leftover really started; without it, finding no process would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    const auto pid = static_cast<pid_t>(std::stoi(test::read_file(pid_file)));
    // Signal 0 delivers nothing and only tests whether the pid exists. ESRCH alone means it is
    // gone: a permission error would mean it still exists, and so does a process that has ended
    // but was not yet reaped. There is no waiting here, because it must be gone when the answer
    // arrives.
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the hook's leftover " << pid << " still runs";
    // Keeps a failed run from leaving a 60-second sleep on the machine.
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST_F(HookRunTest, UnknownOrUnofferedIdsRunNothing) {
  test::TempDir dir;
  // Created only by the hook's command, so its presence tells whether the hook ran, whatever the
  // envelope says.
  const auto marker = dir.path() / "ran";
  const auto command = "touch " + marker.string();
  auto registry = empty_hook_registry();
  const auto id = compute_hook_id("PreToolUse", "*", command);
  merge_hooks_into_registry(registry, {{id, "PreToolUse", "*", command, 5000, {}, {}}});

  async::Runtime runtime;
  const auto ask = [&](HookRunRequest request) {
    HookResultEnvelope out;
    runtime.block_on(
        [&]() -> async::Task<void> { out = co_await run_local_hook(registry, request); });
    return out;
  };
  const auto unknown = "00000000-0000-0000-0000-000000000001";
  EXPECT_EQ(ask({unknown, "Bash", {}, 5000, std::nullopt}),
            result(HookDecision::block,
                   "hook id 00000000-0000-0000-0000-000000000001 not registered on this machine"));
  // Registered, but this delegation was never offered it.
  std::vector<protocol::HookEntry> offered = {
      {compute_hook_id("PreToolUse", "*", "other"), "PreToolUse", "*", std::nullopt, 5000}};
  // A list that lacks the hook's id refuses it, although the same id is in the registry.
  EXPECT_EQ(ask({id.to_string(), "Bash", {}, 5000, offered}).decision, HookDecision::block);
  // Offered, but as a hook of another event.
  offered.push_back({id, "PostToolUse", "*", std::nullopt, 5000});
  EXPECT_EQ(ask({id.to_string(), "Bash", {}, 5000, offered}).decision, HookDecision::block);
  // Has to come before the last request, which creates the file.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The entry for the other event stays in the list ahead of this one with the same id, so the
  // check must match id and event together and not stop at the first equal id.
  offered.push_back({id, "PreToolUse", "*", std::nullopt, 5000});
  EXPECT_EQ(ask({id.to_string(), "Bash", {}, 5000, offered}), result(HookDecision::allow));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zembric::mcp
