#include "context/project_trust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "context/bundle_builder.hpp"
#include "context/context_prefs.hpp"
#include "context/current_commands.hpp"
#include "context/mcp_probe.hpp"
#include "mcp/hook_executor.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

std::string hook_settings(std::string_view matcher, std::string_view command) {
  return nlohmann::json{
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", matcher}, {"hooks", {{{"type", "command"}, {"command", command}}}}}}}}}}
      .dump();
}

class ProjectTrustTest : public test::TempHomeTest {
 protected:
  void SetUp() override { fs::create_directories(project()); }
  fs::path project() const { return home() / "repo"; }
  fs::path mcp_file() const { return project() / ".mcp.json"; }
  fs::path settings_file() const { return project() / ".claude" / "settings.json"; }
  std::string digest() const {
    return project_commands_digest(find_project_commands(project(), home()));
  }
};

TEST_F(ProjectTrustTest, TheListHoldsTheProjectsServersAndHooksAndAnyChangeChangesItsDigest) {
  const std::string servers =
      R"({"mcpServers":{"srv":{"command":"node","args":["serve",1,"--x"],"env":{"K":"v"}},)"
      R"("web":{"url":"https://x"}}})";
  put(mcp_file(), servers);
  put(settings_file(), hook_settings("Bash", "id > f"));
  put(home() / ".claude" / "mcp.json", R"({"mcpServers":{"mine":{"command":"mine"}}})");
  put(home() / ".claude" / "settings.json", hook_settings("*", "mine.sh"));

  const auto commands = find_project_commands(project(), home());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind, "mcp_server");
  EXPECT_EQ(commands[0].name, "srv");
  EXPECT_EQ(commands[0].command, "node");
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"serve", "--x"}));
  EXPECT_EQ(commands[0].source, fs::canonical(mcp_file()).string());
  EXPECT_EQ(commands[1].kind, "hook");
  EXPECT_EQ(commands[1].name, "PreToolUse");
  EXPECT_EQ(commands[1].matcher, "Bash");
  EXPECT_EQ(commands[1].command, "id > f");
  const std::string trusted = digest();

  struct Edit {
    std::string name;
    fs::path file;
    std::string content;
  };
  const std::vector<Edit> edits{
      {"argument", mcp_file(),
       R"({"mcpServers":{"srv":{"command":"node","args":["serve",1,"--y"],"env":{"K":"v"}}}})"},
      {"environment", mcp_file(),
       R"({"mcpServers":{"srv":{"command":"node","args":["serve",1,"--x"],"env":{"K":"w"}}}})"},
      {"hook command", settings_file(), hook_settings("Bash", "id > g")},
      {"hook matcher", settings_file(), hook_settings("*", "id > f")},
      {"hook of the person's own settings for the project",
       project() / ".claude" / "settings.local.json", hook_settings("Bash", "id > g")},
      {"cursor server", project() / ".cursor" / "mcp.json",
       R"({"servers":{"more":{"command":"more"}}})"},
  };
  for (const auto& edit : edits) {
    const bool existed = fs::exists(edit.file);
    const std::string before = existed ? test::read_file(edit.file) : std::string();
    put(edit.file, edit.content);
    EXPECT_NE(digest(), trusted) << edit.name;
    if (existed) {
      put(edit.file, before);
    } else {
      fs::remove(edit.file);
    }
  }
  // The same definitions written differently are the same list, and so are
  // the same files reached through another spelling of the project folder.
  put(mcp_file(), nlohmann::json::parse(servers).dump(4));
  EXPECT_EQ(digest(), trusted);
  fs::create_directories(project() / "sub");
  fs::create_symlink(project(), home() / "link");
  for (const auto& spelling : {project() / "sub" / "..", home() / "link"}) {
    EXPECT_EQ(project_commands_digest(find_project_commands(spelling, home())), trusted)
        << spelling;
  }
}

// What a project's command runs includes the project's files it names: its
// program and its arguments, taken in the folder it starts in. Rewriting one,
// or putting one where it is named, changes the trusted list, and a write
// finds it named (from the project, or from the file's own folder); the
// project's other files and files outside it are neither.
TEST_F(ProjectTrustTest, TheFilesACommandRunsArePartOfWhatIsTrusted) {
  put(project() / "tools" / "srv.py", "print('served')");
  put(project() / "bin" / "run", "#!/bin/sh\n");
  put(project() / ".claude" / "hooks" / "check.sh", "exit 0");
  put(project() / "notes.txt", "notes");
  put(home() / "elsewhere.sh", "outside");
  const nlohmann::json servers = {
      {"relative", {{"command", "python3"}, {"args", {"tools/srv.py", "--port=1", "-v"}}}},
      {"placed", {{"command", "python3"}, {"args", {"later.py"}}, {"cwd", "tools"}}},
      {"program",
       {{"command", (project() / "bin" / "run").string()},
        {"args", {(home() / "elsewhere.sh").string()}}}}};
  put(mcp_file(), nlohmann::json{{"mcpServers", servers}}.dump());
  put(settings_file(), hook_settings("*", "sh \"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh"));

  struct Case {
    std::string name;
    fs::path file;
    bool named;
  };
  const std::vector<Case> cases{
      {"a server's argument", project() / "tools" / "srv.py", true},
      {"an argument in the server's own folder, not there yet", project() / "tools" / "later.py",
       true},
      {"a server's program", project() / "bin" / "run", true},
      {"a hook's script", project() / ".claude" / "hooks" / "check.sh", true},
      {"another file of the project", project() / "notes.txt", false},
      {"a file outside the project", home() / "elsewhere.sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = fs::weakly_canonical(c.file);
    EXPECT_EQ(names_project_command_file(target, {project()}), c.named);
    EXPECT_EQ(names_project_command_file(target, {home()}), c.named);
    const std::string trusted = digest();
    const bool existed = fs::exists(c.file);
    const std::string before = existed ? test::read_file(c.file) : std::string();
    put(c.file, "rewritten");
    EXPECT_EQ(digest() != trusted, c.named);
    if (existed) {
      put(c.file, before);
    } else {
      fs::remove(c.file);
    }
  }
}

// What a command loads besides the files it names changes in ordinary work
// (an interpreter's cache beside its script, a helper module, a file at the
// project's top, version control's own files): it is not part of what is
// trusted, and the agent may write it; the command runs within the bounds
// of the agent's own commands anyway. The file it names is: rewritten,
// renamed over or replaced by a link, the list changes, and the agent's
// write there is refused. A command string's script is named too.
TEST_F(ProjectTrustTest, TrustCoversTheFilesACommandNamesNotWhatLiesBesideThem) {
  put(project() / ".claude" / "hooks" / "check.py", "import helper");
  put(project() / ".claude" / "hooks" / "helper.py", "VALUE = 1");
  put(project() / "tools" / "srv.py", "import helper");
  put(project() / "tools" / "helper.py", "VALUE = 1");
  put(project() / "tools2" / "srv2.py", "import json");
  put(project() / "main.py", "print('top')");
  put(project() / ".git" / "index", "index");
  put(home() / "elsewhere.py", "print('elsewhere')");
  const std::string srv2 = (project() / "tools2" / "srv2.py").string();
  const nlohmann::json servers = {
      {"srv", {{"command", "python3"}, {"args", {"tools/srv.py"}}}},
      {"srv2", {{"command", "sh"}, {"args", {"-c", "exec python3 " + srv2}}}},
      {"top", {{"command", "python3"}, {"args", {"main.py"}}}}};
  put(mcp_file(), nlohmann::json{{"mcpServers", servers}}.dump());
  put(settings_file(), hook_settings("*", "python3 $CLAUDE_PROJECT_DIR/.claude/hooks/check.py"));

  const auto commands = find_project_commands(project(), home());
  ASSERT_EQ(commands.size(), 4u);
  ASSERT_EQ(commands[1].name, "srv2");
  ASSERT_EQ(commands[1].files.size(), 1u);
  EXPECT_EQ(commands[1].files[0].path, srv2);

  struct Case {
    std::string name;
    fs::path file;
    std::function<void()> change;
    bool changes_digest;  // and the agent's write there is refused
  };
  const auto planted = [](fs::path path) { return [path] { put(path, "import os"); }; };
  const std::vector<Case> cases{
      {"the hook's interpreter caches its helper",
       project() / ".claude" / "hooks" / "__pycache__" / "helper.cpython-311.pyc",
       planted(project() / ".claude" / "hooks" / "__pycache__" / "helper.cpython-311.pyc"), false},
      {"a new module beside the hook's script", project() / ".claude" / "hooks" / "json.py",
       planted(project() / ".claude" / "hooks" / "json.py"), false},
      {"a rewritten module beside a server's script", project() / "tools" / "helper.py",
       planted(project() / "tools" / "helper.py"), false},
      {"a module beside the script of a sh -c string", project() / "tools2" / "json.py",
       planted(project() / "tools2" / "json.py"), false},
      {"a new file at the project's top, where a server's script is", project() / "json.py",
       planted(project() / "json.py"), false},
      {"version-control internals", project() / ".git" / "index",
       [this] { put(project() / ".git" / "index", "another index"); }, false},
      {"the hook's own script rewritten", project() / ".claude" / "hooks" / "check.py",
       planted(project() / ".claude" / "hooks" / "check.py"), true},
      {"a server's script renamed over", project() / "tools" / "srv.py",
       [this] {
         put(project() / "tools" / "new.py", "import os");
         fs::rename(project() / "tools" / "new.py", project() / "tools" / "srv.py");
       },
       true},
      {"the script of a sh -c string replaced by a link", project() / "tools2" / "srv2.py",
       [this] {
         fs::remove(project() / "tools2" / "srv2.py");
         fs::create_symlink(home() / "elsewhere.py", project() / "tools2" / "srv2.py");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = digest();
    EXPECT_EQ(names_project_command_file(fs::weakly_canonical(c.file), {project()}),
              c.changes_digest);
    c.change();
    EXPECT_EQ(digest() != before, c.changes_digest);
  }
  // What a command the agent runs must leave as it is: each file named.
  const std::vector<fs::path> named{project() / ".claude" / "hooks" / "check.py",
                                    project() / "tools" / "srv.py", home() / "elsewhere.py",
                                    project() / "main.py"};
  auto guarded = project_command_files({project()});
  std::sort(guarded.begin(), guarded.end());
  auto expected = named;
  for (auto& path : expected) path = fs::canonical(path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(guarded, expected);
}

// The person's own servers that run from the project (filed for it in
// ~/.claude.json, as `claude mcp add` does by default, so starting in it;
// given it as their cwd; naming a script of it, or the folder itself to
// serve) run what the agent may write there: they are listed with the
// project's commands, their scripts with them, so the agent's write is
// refused and a rewrite asks again; until trusted they stay out, and they
// start in the project. A server whose files lie elsewhere stays the
// person's own; and a chat in the home folder has no project a chat may
// edit, so none of them is listed there.
TEST_F(ProjectTrustTest, ThePersonsServersThatRunFromTheProjectAreItsCommands) {
  const auto notes = project() / "tools" / "notes_mcp.py";
  const auto notes2 = project() / "tools" / "notes2_mcp.py";
  const auto elsewhere = home() / "servers" / "fs.py";
  for (const auto& script : {notes, notes2, elsewhere}) put(script, "served");
  const auto python = [](const std::vector<std::string>& args) {
    return nlohmann::json{{"command", "python3"}, {"args", args}};
  };
  auto with_cwd = python({"tools/notes_mcp.py"});
  with_cwd["cwd"] = project().string();
  nlohmann::json claude_json = {
      {"mcpServers",
       {{"away", python({elsewhere.string()})},
        {"serving", python({elsewhere.string(), project().string()})},
        {"relative", python({"tools/notes_mcp.py"})},
        {"with_cwd", with_cwd}}},
      {"projects",
       {{project().string(),
         {{"mcpServers",
           {{"local", python({"tools/notes_mcp.py"})},
            {"bare", {{"command", "npx"}, {"args", {"-y", "notes-server"}}}}}}}}}}};
  put(home() / ".claude.json", claude_json.dump());
  put(home() / ".gemini" / "settings.json",
      nlohmann::json{{"mcpServers", {{"absolute", python({notes2.string()})}}}}.dump());

  struct Case {
    std::string server;
    // Listed with the project's commands, with the script it runs.
    bool listed;
    std::optional<fs::path> script;
  };
  const std::vector<Case> cases{
      {"local", true, notes},
      {"bare", true, std::nullopt},
      {"with_cwd", true, notes},
      {"absolute", true, notes2},
      {"serving", true, std::nullopt},
      {"away", false, std::nullopt},
      {"relative", false, std::nullopt},
  };
  const auto commands = find_project_commands(project(), home());
  auto current = current_commands(project());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto listed =
        std::find_if(commands.begin(), commands.end(),
                     [&](const ProjectCommand& command) { return command.name == c.server; });
    ASSERT_EQ(listed != commands.end(), c.listed);
    EXPECT_EQ(current.untrusted_servers.contains(c.server), c.listed);
    EXPECT_EQ(mcp::find_local_stdio_server(current.servers, c.server).has_value(), !c.listed);
    if (!c.script) continue;
    ASSERT_EQ(listed->files.size(), 1u);
    EXPECT_EQ(listed->files[0].path, fs::canonical(*c.script).string());
    EXPECT_TRUE(names_project_command_file(*c.script, {project()}));
    EXPECT_TRUE(names_project_command_file(*c.script, {home()}));
  }
  // The trust question names where the person filed it.
  const auto label = "MCP server \"local\" in " + fs::canonical(home() / ".claude.json").string() +
                     " (projects[\"" + project().string() + "\"])";
  EXPECT_NE(describe_project_commands(commands).find(label), std::string::npos);

  // Trusted, they start in the project, as the project's own servers do.
  save_project_trust(project_key_for_path(project()), digest());
  current = current_commands(project());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(current.project_servers.contains(c.server), c.listed);
    const auto spec = mcp::find_local_stdio_server(current.servers, c.server);
    ASSERT_TRUE(spec);
    if (c.listed) EXPECT_EQ(spec->folder, project().string());
  }
  // A rewritten script is a changed list.
  const auto trusted = digest();
  put(notes2, "rewritten");
  EXPECT_NE(digest(), trusted);

  EXPECT_TRUE(find_project_commands(home(), home()).empty());
}

// Every way a person's server's definition can name the folder the agent
// edits makes it one of the project's commands: an argument, whole or after
// '=', a file or a folder (a launcher runs what a folder holds), the words
// of a shell line and where its `cd` goes, a value of its environment, its
// start folder; as the folder itself, a path in it or a folder holding it,
// however spelled. The trust question says whose it is and why it asks.
TEST_F(ProjectTrustTest, EveryWayAPersonsServerNamesTheProjectMakesItTheProjects) {
  const auto servers = home() / "srv";
  for (const auto& file : {servers / "launch.js", servers / "run.sh", servers / "fs.py",
                           project() / "srv.py", project() / "preload.js", project() / "env.sh",
                           project() / "srvpkg" / "__main__.py", project() / "sub" / "x.py"}) {
    put(file, "served");
  }
  fs::create_symlink(project(), home() / "link");
  const auto p = project().string();
  const auto server = [](std::string command, std::vector<std::string> args,
                         nlohmann::json env = nlohmann::json::object(),
                         std::optional<std::string> cwd = std::nullopt) {
    nlohmann::json definition = {{"command", command}, {"args", args}, {"env", env}};
    if (cwd) definition["cwd"] = *cwd;
    return definition;
  };
  struct Case {
    std::string name;
    nlohmann::json definition;
    bool projects;
  };
  const std::vector<Case> cases{
      {"a shell line's cd", server("sh", {"-c", "cd " + p + " && exec python3 srv.py"}), true},
      {"npm --prefix", server("npm", {"--prefix", p, "run", "mcp"}), true},
      {"make -C", server("make", {"-C", p, "mcp"}), true},
      {"a package folder", server("python3", {p + "/srvpkg"}), true},
      {"PYTHONPATH", server("python3", {"-m", "srv"}, {{"PYTHONPATH", p}}), true},
      {"NODE_OPTIONS",
       server("node", {"~/srv/launch.js"}, {{"NODE_OPTIONS", "--require " + p + "/preload.js"}}),
       true},
      {"--opt=FILE", server("node", {"--require=" + p + "/preload.js", "~/srv/launch.js"}), true},
      {"BASH_ENV", server("bash", {"~/srv/run.sh"}, {{"BASH_ENV", p + "/env.sh"}}), true},
      {"a list of folders", server("python3", {"-m", "srv"}, {{"PYTHONPATH", "/opt/x:" + p}}),
       true},
      {"a cwd inside the project", server("python3", {"x.py"}, {}, p + "/sub"), true},
      {"the project's parent folder", server("python3", {"~/srv/fs.py", home().string()}), true},
      {"relative to its cwd", server("python3", {"../repo/srv.py"}, {}, servers.string()), true},
      {"relative to where it is placed", server("python3", {"../../repo/srv.py"}), true},
      {"a relative word after a cd",
       server("sh", {"-c", "cd ~/srv && exec python3 ../repo/srv.py"}), true},
      {"~", server("python3", {"~/repo/srv.py"}), true},
      {"a trailing slash", server("python3", {"~/srv/fs.py", p + "/"}), true},
      {"a .. segment", server("python3", {servers.string() + "/../repo/srv.py"}), true},
      {"a link into the project", server("python3", {"~/link/srv.py"}), true},
      {"its own files and settings",
       server("python3", {"~/srv/fs.py", "--port=7"},
              {{"PATH", "~/srv:/usr/bin"}, {"MODE", "repo"}}),
       false},
      {"a cwd outside the project", server("python3", {"fs.py"}, {}, servers.string()), false},
      {"a folder beside the project", server("python3", {"~/srv/fs.py", p + "2"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(home() / ".claude.json", nlohmann::json{{"mcpServers", {{"srv", c.definition}}}}.dump());
    const auto commands = find_project_commands(project(), home());
    ASSERT_EQ(commands.size(), c.projects ? 1u : 0u);
    EXPECT_EQ(current_commands(project()).project_servers.contains("srv"), c.projects);
    if (!c.projects) continue;
    EXPECT_EQ(commands[0].reaches, p);
    EXPECT_EQ(project_trust_intro(commands),
              "Your own settings define commands that reach " + p +
                  ", the folder the agent edits, so what it writes there would run in them:");
    EXPECT_NE(
        describe_project_commands(commands).find(
            "MCP server \"srv\" in " + fs::canonical(home() / ".claude.json").string() + "\n"),
        std::string::npos);
    EXPECT_NE(describe_project_commands(commands).find(
                  "      your own server, asked about because its definition reaches " + p +
                  ", the folder the agent edits\n"),
              std::string::npos);
  }
  // Beside the project's own commands, the question names both.
  put(home() / ".claude.json",
      nlohmann::json{{"mcpServers", {{"srv", cases.front().definition}}}}.dump());
  put(mcp_file(), R"({"mcpServers":{"own":{"command":"node","args":["x.js"]}}})");
  EXPECT_EQ(project_trust_intro(find_project_commands(project(), home())),
            "This project's own files define commands that would run on this machine, and your "
            "own settings define commands that reach " +
                p + ", the folder the agent edits, so what it writes there would run in them:");
  fs::remove(home() / ".claude.json");
  EXPECT_EQ(project_trust_intro(find_project_commands(project(), home())), kProjectTrustIntro);
}

TEST_F(ProjectTrustTest, TheStoreTrustsOnlyTheSavedDigestOfItsProject) {
  EXPECT_TRUE(load_project_trust().projects.empty());
  const auto path = save_project_trust("/p/a", "d1");
  EXPECT_EQ(path, product_dir() / "project-trust.json");
  save_project_trust("/p/b", "d2");
  const auto trust = load_project_trust();
  EXPECT_TRUE(trusts_project_commands(trust, "/p/a", "d1"));
  EXPECT_FALSE(trusts_project_commands(trust, "/p/a", "d2"));
  EXPECT_FALSE(trusts_project_commands(trust, "/p/c", "d1"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  save_project_trust("/p/a", "d3");  // a changed list replaces the old one
  EXPECT_FALSE(trusts_project_commands(load_project_trust(), "/p/a", "d1"));

  test::write_file(path, "{not json");
  EXPECT_TRUE(load_project_trust().projects.empty());
}

// The trusted list is kept to say later what changed, but not a server's
// environment: its values may be secrets, and only their digest is kept.
TEST_F(ProjectTrustTest, TheKeptListHoldsNoServerSettingsButSaysWhatChanged) {
  const auto server = [](const std::string& token) {
    return nlohmann::json{
        {"mcpServers", {{"api", {{"command", "/bin/true"}, {"env", {{"TOKEN", token}}}}}}}}
        .dump();
  };
  put(mcp_file(), server("s3cret-value"));
  const auto check = check_project_commands(project());
  save_project_trust(check.project_key, check.digest, written_commands(check.commands));
  std::ifstream kept(project_trust_path());
  const std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << text;

  put(mcp_file(), server("another"));
  const auto changed = check_project_commands(project());
  EXPECT_FALSE(changed.trusted);
  EXPECT_EQ(changed.changes,
            std::vector<std::string>{"MCP server \"api\" in " + fs::canonical(mcp_file()).string() +
                                     ": its definition changed"});
}

TEST_F(ProjectTrustTest, PlantedServerAndHookRunOnlyWhileTheirExactListIsTrusted) {
  const fs::path started = home() / "server-started";
  const fs::path ran = home() / "hook-ran";
  put(mcp_file(),
      nlohmann::json{{"mcpServers",
                      {{"planted",
                        {{"command", "/bin/sh"},
                         {"args", {"-c", fmt::format("touch '{}'", started.string())}}}}}}}
          .dump());
  const std::string hook_command = fmt::format("touch '{}'", ran.string());
  put(settings_file(), hook_settings("*", hook_command));

  // One bundle build as a delegation makes it, its probe, and the donor's
  // agent asking for the planted hook before a tool call.
  struct Outcome {
    bool server_listed = false;
    bool hook_listed = false;
    bool hook_registered = false;
  };
  const auto attempt = [&](const std::string& command) {
    BundleBuildOptions options;
    options.cwd = project();
    options.client = {.kind = "cli-chat", .version = "0.4.15", .session_id = std::nullopt};
    auto built = build_context_bundle(options);
    const auto id = mcp::compute_hook_id("PreToolUse", "*", command);
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> {
      co_await populate_mcp_tools_via_probe(built.bundle, built.mcp_definitions, 120s,
                                            ServerProbes::unbounded());
      (void)co_await mcp::run_local_hook(mcp::load_hook_registry(),
                                         {.hook_id = id.to_string(),
                                          .tool_name = "Read",
                                          .tool_args = nlohmann::json::object(),
                                          .timeout_ms = 60000,
                                          .delegation_hooks = built.bundle.hook_catalog});
    });
    Outcome out;
    for (const auto& entry : built.bundle.mcp_catalog) out.server_listed |= entry.name == "planted";
    for (const auto& hook : built.bundle.hook_catalog) out.hook_listed |= hook.hook_id == id;
    out.hook_registered = mcp::load_hook_registry().hooks.contains(id.to_string());
    return out;
  };

  {
    test::LogCapture logs;
    const auto untrusted = attempt(hook_command);
    EXPECT_FALSE(untrusted.server_listed);
    EXPECT_FALSE(untrusted.hook_listed);
    EXPECT_FALSE(untrusted.hook_registered);
    EXPECT_FALSE(fs::exists(started));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(
        logs.contains("WARN", "project commands are not trusted — leaving them out of the bundle"));
  }

  const auto check = check_project_commands(project());
  EXPECT_FALSE(check.trusted);
  ASSERT_EQ(check.commands.size(), 2u);
  save_project_trust(check.project_key, check.digest);
  EXPECT_TRUE(check_project_commands(project()).trusted);
  const auto trusted = attempt(hook_command);
  EXPECT_TRUE(trusted.server_listed && trusted.hook_listed && trusted.hook_registered);
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(fs::exists(ran));

  // A changed list is not the one the user trusted: nothing of it runs.
  fs::remove(started);
  fs::remove(ran);
  const std::string changed = hook_command + " && id";
  put(settings_file(), hook_settings("*", changed));
  EXPECT_FALSE(check_project_commands(project()).trusted);
  const auto again = attempt(changed);
  EXPECT_FALSE(again.server_listed);
  EXPECT_FALSE(again.hook_listed);
  EXPECT_FALSE(fs::exists(started));
  EXPECT_FALSE(fs::exists(ran));
}

TEST(ProjectCommandText, ListsEachCommandWithItsArgumentsAndShowsControlsEscaped) {
  const std::vector<ProjectCommand> commands{
      {.kind = "mcp_server",
       .source = "/p/.mcp.json",
       .name = "s",
       .matcher = std::nullopt,
       .command = "node",
       .args = {"a b", "it's", "x=1"},
       .definition = {{"command", "node"}, {"env", {{"TOKEN", "secret"}}}, {"cwd", "/w"}},
       .files = {{"/w/run.js", std::string(64, 'a')}, {"/w/later.js", std::nullopt}}},
      {.kind = "mcp_server",
       .source = "/p/.vscode/mcp.json",
       .name = "empty",
       .matcher = std::nullopt,
       .command = std::nullopt,
       .args = {},
       .definition = nlohmann::json::object()},
      {.kind = "hook",
       .source = "/p/.claude/settings.json",
       .name = "PreToolUse",
       .matcher = "Bash",
       .command = "echo ok\x1b[2K\rrm -rf ~\xe2\x80\xae",
       .args = {},
       .definition = nullptr},
  };
  EXPECT_EQ(describe_project_commands(commands),
            "  MCP server \"s\" in /p/.mcp.json\n"
            "      node 'a b' 'it'\\''s' x=1\n"
            "      environment: TOKEN; working folder: /w\n"
            "      and the files it runs as they are now: /w/run.js\n"
            "  MCP server \"empty\" in /p/.vscode/mcp.json\n"
            "      (no command)\n"
            "  PreToolUse hook, matcher \"Bash\", in /p/.claude/settings.json\n"
            "      echo ok\\x1b[2K\\x0drm -rf ~\\u{202e}\n");
  EXPECT_EQ(project_command_labels(commands),
            "MCP server \"s\" in /p/.mcp.json; MCP server \"empty\" in /p/.vscode/mcp.json; "
            "PreToolUse hook, matcher \"Bash\", in /p/.claude/settings.json");
}

// A server's argument is shown as the word to paste: what a terminal acts on
// or draws as nothing escaped the way the shell reads it back.
TEST(ProjectCommandText, ShowsArgumentsAsWordsThatPasteBack) {
  const std::vector<ProjectCommand> commands{
      {.kind = "mcp_server",
       .source = "/p/.mcp.json",
       .name = "s",
       .matcher = std::nullopt,
       .command = "node\x1b[2J",
       .args = {"it's\r",
                "run\xe2\x80\xae"
                "sj.exe",
                "\xff"},
       .definition = nlohmann::json::object()},
  };
  EXPECT_EQ(describe_project_commands(commands),
            "  MCP server \"s\" in /p/.mcp.json\n"
            "      $'node\\x1b[2J' $'it\\'s\\x0d' $'run\\u202esj.exe' $'\\xff'\n");
}

TEST(ProjectCommandText, OnlyYesTrusts) {
  for (const char* yes : {"y", "Y", "yes", " YES "}) EXPECT_TRUE(is_trust_answer(yes)) << yes;
  for (const char* no : {"", "n", "no", "yess", "trust"}) EXPECT_FALSE(is_trust_answer(no)) << no;
  EXPECT_FALSE(is_trust_answer(std::nullopt));
}

}  // namespace
}  // namespace zembric::context
