// Which of git's settings start a program, and what such a program runs
// and loads from the folder git runs it in: the files the guard keeps as it
// keeps hooks.

#include "agent_reach/git/programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

TEST(GitPrograms, SettingsThatStartAProgramGiveItsCommandLine) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::optional<std::string> command;  // none: starts no program
  };
  const std::vector<Case> cases = {
      {"filter.nb.clean", "python3 -m nbstrip", "python3 -m nbstrip"},
      {"Filter.NB.Smudge", "sh smudge.sh", "sh smudge.sh"},
      {"filter.lfs.process", "git-lfs filter-process", "git-lfs filter-process"},
      {"diff.t.textconv", "sh scripts/conv.sh", "sh scripts/conv.sh"},
      {"diff.t.command", "tools/differ", "tools/differ"},
      {"merge.m.driver", "./merge.sh %O %A %B", "./merge.sh %O %A %B"},
      {"core.pager", "tools/pager", "tools/pager"},
      {"core.editor", "vim", "vim"},
      {"sequence.editor", "./seq", "./seq"},
      {"core.sshCommand", "ssh -i key", "ssh -i key"},
      // Run as a path, not read by a shell.
      {"core.askPass", "tools/ask pass", "'tools/ask pass'"},
      {"gpg.program", "tools/gpg", "tools/gpg"},
      {"gpg.ssh.program", "tools/ssh-sign", "tools/ssh-sign"},
      {"core.fsmonitor", "tools/monitor", "tools/monitor"},
      {"credential.helper", "!tools/cred get", "tools/cred get"},
      {"credential.https://example.com.helper", "/opt/cred", "/opt/cred"},
      // A helper by name is git's own program or found on PATH, never in
      // the working folder; one whose name holds a '/' is run from there.
      {"credential.helper", "store --file creds", std::nullopt},
      {"credential.https://source.developers.google.com.helper", "gcloud.sh", std::nullopt},
      {"credential.helper", "./tools/cred --x", "./git-credential-./tools/cred --x"},
      {"credential.helper", "tools/cred", "./git-credential-tools/cred"},
      {"alias.st", "!sh tools/st.sh", "sh tools/st.sh"},
      // A driver of an empty name, which `filter=` in .gitattributes names.
      {"filter..clean", "sh x.sh", "sh x.sh"},
      {"pager.log", "sh tools/pager.sh", "sh tools/pager.sh"},
      {"diff.external", "sh tools/ext.sh", "sh tools/ext.sh"},
      {"interactive.diffFilter", "python3 -m t12filt", "python3 -m t12filt"},
      {"difftool.mine.cmd", "tools/dt $LOCAL $REMOTE", "tools/dt $LOCAL $REMOTE"},
      {"mergetool.mine.cmd", "tools/mt $MERGED", "tools/mt $MERGED"},
      {"gpg.ssh.defaultKeyCommand", "tools/key", "tools/key"},
      {"tar.tgz.command", "tools/gz", "tools/gz"},
      {"core.alternateRefsCommand", "tools/refs", "tools/refs"},
      {"submodule.lib.update", "!tools/up.sh", "tools/up.sh"},
      {"man.mine.cmd", "tools/man", "tools/man"},
      // git's own monitor, pager off, git's own command, reset lists.
      {"core.fsmonitor", "true", std::nullopt},
      {"core.fsmonitor", "false", std::nullopt},
      {"alias.co", "checkout", std::nullopt},
      {"credential.helper", "", std::nullopt},
      {"core.pager", std::nullopt, std::nullopt},
      {"pager.log", "false", std::nullopt},
      {"submodule.lib.update", "rebase", std::nullopt},
      // Not a program's setting, or not git's spelling of one.
      {"core.hooksPath", "tools/hooks", std::nullopt},
      {"filter.clean", "sh x.sh", std::nullopt},
      {"diff.textconv", "sh x.sh", std::nullopt},
      {"core.x.pager", "sh x.sh", std::nullopt},
      {"gpg.x509.defaultKeyCommand", "sh x.sh", std::nullopt},
      {"user.name", "sh x.sh", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.value_or("(no value)"));
    const auto programs = git_programs({{c.key, c.value}});
    if (c.command) {
      EXPECT_EQ(programs, (std::vector<GitProgram>{{c.key, *c.command}}));
    } else {
      EXPECT_TRUE(programs.empty());
    }
  }
}

TEST(GitPrograms, WhatAProgramRunsAndLoadsFromWhereGitRunsIt) {
  const fs::path top = "/work/app";
  struct Case {
    std::string command;
    std::vector<std::string> files;    // below `top`
    std::vector<std::string> folders;  // below `top`
    std::vector<std::string> scripts;  // below `top`
    // Where its Pythons look first, below `top` ("" is `top`).
    std::vector<std::string> python_first = {};
  };
  const std::vector<Case> cases = {
      {"sh scripts/clean.sh", {"scripts/clean.sh"}, {}, {"scripts/clean.sh"}},
      {"./merge.sh %O %A %B", {"merge.sh"}, {}, {"merge.sh"}},
      {"python3 -m t11nbstrip", {"t11nbstrip.py"}, {"t11nbstrip"}, {"t11nbstrip.py"}, {""}},
      {"python3 -mnb.strip --keep", {"nb.py"}, {"nb"}, {"nb.py"}, {""}},
      {"python3 -W ignore -m nbstrip", {"nbstrip.py"}, {"nbstrip"}, {"nbstrip.py"}, {""}},
      {"env PYTHONWARNINGS=x /usr/bin/python3.12 -m nbstrip",
       {"nbstrip.py"},
       {"nbstrip"},
       {"nbstrip.py"},
       {""}},
      {"python3 tools/strip.py --x", {"tools/strip.py"}, {}, {"tools/strip.py"}, {"tools"}},
      {"./tools/strip.py", {"tools/strip.py"}, {}, {"tools/strip.py"}, {"tools"}},
      {"sh -c 'sh tools/a.sh'", {"tools/a.sh"}, {}, {"tools/a.sh"}},
      // A command string is a line of its own, a shell's or a Python's.
      {"sh -c 'python3 -m x'", {"x.py"}, {"x"}, {"x.py"}, {""}},
      {"python3 -c 'print(1)'", {}, {}, {}, {""}},
      {"python3 < strip.py", {"strip.py"}, {}, {"strip.py"}, {""}},
      // A variable the line set stands for the program.
      {"P=/usr/bin/python3\nexec \"$P\" -mpre_commit hook-impl",
       {"pre_commit.py"},
       {"pre_commit"},
       {"pre_commit.py"},
       {""}},
      // Nothing put first: the module named still runs from the top.
      {"python3 -P -m nbstrip", {"nbstrip.py"}, {"nbstrip"}, {"nbstrip.py"}},
      {"python3 -Im nbstrip", {"nbstrip.py"}, {"nbstrip"}, {"nbstrip.py"}},
      {"PYTHONSAFEPATH=1 python3 tools/s.py", {"tools/s.py"}, {}, {"tools/s.py"}},
      {"env PYTHONSAFEPATH=1 python3 -m x", {"x.py"}, {"x"}, {"x.py"}},
      // -E has it read no PYTHON* variable.
      {"PYTHONSAFEPATH=1 python3 -E -m x", {"x.py"}, {"x"}, {"x.py"}, {""}},
      {"node scripts/clean.js", {"scripts/clean.js"}, {}, {"scripts/clean.js"}},
      {"bash -e scripts/clean2", {"scripts/clean2"}, {}, {"scripts/clean2"}},
      // Found on PATH, or outside the folder, or no file: nothing of it.
      {"git-lfs clean -- %f", {}, {}, {}},
      {"/usr/bin/gpg --batch", {}, {}, {}},
      // A credential helper named with a '/': git runs git-credential-<it>.
      {"./git-credential-./tools/cred get", {"git-credential-./tools/cred"}, {}, {}},
      // A shell's -m is no module: `x` is its script.
      {"sh -m x", {"x"}, {}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto found = program_files({"filter.x.clean", c.command}, top, "/home/person");
    const auto below = [&](const std::vector<fs::path>& paths) {
      std::vector<std::string> names;
      for (const auto& path : paths) {
        if (path == top) names.emplace_back();
        if (path.native().starts_with(top.native() + "/")) {
          names.push_back(path.lexically_relative(top).string());
        }
      }
      return names;
    };
    EXPECT_EQ(below(found.files), c.files);
    EXPECT_EQ(below(found.folders), c.folders);
    std::vector<fs::path> scripts;
    for (const auto& script : found.scripts) scripts.push_back(script.path);
    EXPECT_EQ(below(scripts), c.scripts);
    std::vector<fs::path> first;
    for (const auto& one : found.python_first) first.push_back(one.folder);
    EXPECT_EQ(below(first), c.python_first);
  }
}

TEST(GitPrograms, WhatAScriptLoadsBesideIt) {
  const fs::path top = "/work/app";
  const fs::path script = top / "scripts" / "clean";
  struct Case {
    ScriptKind kind;
    std::string text;
    std::vector<std::string> loads;  // below `top`, the first few
  };
  const std::vector<Case> cases = {
      {ScriptKind::node,
       "const lib = require('./lib.js');\n",
       {"scripts/lib.js", "scripts/lib.js.js"}},
      {ScriptKind::node, "import x from \"../x\";\n", {"x", "x.js"}},
      {ScriptKind::node, "require('fs'); require(name);\n", {}},
      {ScriptKind::shell, ". \"$(dirname \"$0\")/lib.sh\"\n", {"scripts/lib.sh"}},
      {ScriptKind::shell, "source tools/lib.sh\ncat\n", {"tools/lib.sh"}},
      {ScriptKind::shell, "echo . not.sh\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> loads;
    for (const auto& load : script_loads(c.kind, script, c.text, top)) {
      EXPECT_EQ(load.kind, c.kind);
      if (loads.size() < c.loads.size()) loads.push_back(load.path.lexically_relative(top));
    }
    EXPECT_EQ(loads, c.loads);
  }
}

TEST(GitPrograms, TheHookManagersListsGiveTheCommandsTheirHooksRun) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {".pre-commit-config.yaml",
       "repos:\n- repo: https://example.com/hooks\n  hooks:\n  - id: x\n    entry: python -m far\n"
       "- repo: local\n  hooks:\n  - id: check\n    entry: ./scripts/check.sh\n"
       "  - id: py\n    entry: \"python3 -m lint\"\n",
       {"./scripts/check.sh", "python3 -m lint"}},
      {"lefthook.yml",
       "pre-commit:\n  commands:\n    a:\n      run: ./scripts/a.sh {staged_files}\n"
       "    b:\n      run: |\n        sh scripts/b.sh\n        echo done\n    c:\n      glob: "
       "'*'\n",
       {"./scripts/a.sh {staged_files}", "sh scripts/b.sh\necho done\n"}},
      {".mcp.json", "run: ./x.sh\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hook_manager_commands(c.name, c.text), c.commands);
  }
}

TEST(GitPrograms, APythonSourcesTopLevelImports) {
  struct Case {
    std::string source;
    std::vector<std::string> modules;
  };
  const std::vector<Case> cases = {
      {"import os\nimport helper\n", {"os", "helper"}},
      {"import a.b as c, d\n", {"a", "d"}},
      {"from pkg.sub import thing\n", {"pkg"}},
      {"try:\n    import t11helper\nexcept ImportError:\n    pass\n", {"t11helper"}},
      {"import sys; import late\n", {"sys", "late"}},
      {"from . import sibling\nfrom .x import y\n", {}},
      {"imported = 1\n# import nothing\nfromage = 2\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(python_imports(c.source), c.modules);
  }
}

}  // namespace
}  // namespace zembric::agent_reach
