#include "agent_reach/git/programs.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "agent_reach/git/python_names.hpp"
#include "agent_reach/git/setting_rows.hpp"
#include "context/command_words.hpp"
#include "util/file_status.hpp"
#include "util/shell_word.hpp"
#include "util/utf8.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

namespace {

// How git starts a setting's program.
enum class Start {
  shell,        // its value is a shell's command line
  direct,       // its value is the program's path, run as it is
  unless_bool,  // a yes or no is git's own (monitor, pager); else a shell's line
  credential,   // "!" a shell's line; an absolute path; else git-credential-<value>
  bang,         // "!" a shell's line; else one of git's own commands or modes
};

// The settings git starts programs from, and how it starts each.
// clang-format off
constexpr SettingRow<Start> kProgramSettings[] = {
    {"filter.*.clean",            Start::shell},
    {"filter.*.smudge",           Start::shell},
    {"filter.*.process",          Start::shell},
    {"diff.*.textconv",           Start::shell},
    {"diff.*.command",            Start::shell},
    {"diff.external",             Start::shell},
    {"interactive.difffilter",    Start::shell},
    {"merge.*.driver",            Start::shell},
    {"difftool.*.cmd",            Start::shell},
    {"mergetool.*.cmd",           Start::shell},
    {"core.pager",                Start::unless_bool},
    {"pager.*",                   Start::unless_bool},
    {"core.editor",               Start::shell},
    {"sequence.editor",           Start::shell},
    {"man.*.cmd",                 Start::shell},
    {"core.sshcommand",           Start::shell},
    {"core.askpass",              Start::direct},
    {"core.fsmonitor",            Start::unless_bool},
    {"core.alternaterefscommand", Start::shell},
    {"gpg.program",               Start::direct},
    {"gpg.*.program",             Start::direct},
    {"gpg.ssh.defaultkeycommand", Start::shell},
    {"tar.*.command",             Start::shell},
    {"credential.helper",         Start::credential},
    {"credential.*.helper",       Start::credential},
    {"submodule.*.update",        Start::bang},
    {"alias.*",                   Start::bang},
};
// clang-format on

bool git_boolean(std::string_view value) {
  const auto lower = util::ascii_lower(value);
  for (const std::string_view word : {"true", "false", "yes", "no", "on", "off", "1", "0", ""}) {
    if (lower == word) return true;
  }
  return false;
}

// The command line git runs for the setting's value; none when it starts
// no program of the person's.
std::optional<std::string> command_of(Start start, std::string_view value) {
  value = util::trim_ascii(value, " \t");
  if (value.empty()) return std::nullopt;
  switch (start) {
    case Start::shell:
      return std::string(value);
    case Start::direct:
      return util::shell_word(value);
    case Start::unless_bool:
      if (git_boolean(value)) return std::nullopt;
      return std::string(value);
    case Start::credential:
      if (value.starts_with('!')) return std::string(value.substr(1));
      if (value.starts_with('/')) return std::string(value);
      // git runs `git credential-<value>`, which finds git-credential-<name>
      // among git's own programs and on PATH, never in the working folder;
      // but a name holding a '/' is run as that path from where git runs.
      if (const auto words = context::shell_words(value);
          !words.empty() && words.front().text.find('/') != std::string::npos) {
        return "./git-credential-" + std::string(value);
      }
      return std::nullopt;
    case Start::bang:
      if (value.starts_with('!')) return std::string(value.substr(1));
      return std::nullopt;
  }
  return std::nullopt;
}

// The top-level module of a dotted name: "a" of "a.b.c".
std::string_view top_module(std::string_view dotted) {
  return dotted.substr(0, dotted.find('.'));
}

bool shell_name(std::string_view word) {
  const auto name = fs::path(word).filename().string();
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

bool node_name(std::string_view word) {
  const auto name = fs::path(word).filename().string();
  return name == "node" || name == "nodejs";
}

// NAME=value, as a shell reads an assignment.
std::optional<std::pair<std::string_view, std::string_view>> assignment(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos ||
      !python_identifier(word.substr(0, equals))) {
    return std::nullopt;
  }
  return std::pair{word.substr(0, equals), word.substr(equals + 1)};
}

// The command line and each command string a shell in it is given
// (`sh -c '...'`), a few levels deep: each is read as a line of its own.
void command_lines(const std::string& line, std::vector<std::string>& lines, int depth = 0) {
  lines.push_back(line);
  if (depth == 4) return;
  const auto words = context::shell_words(line);
  bool shell = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].program) shell = shell_name(words[i].text);
    const auto& text = words[i].text;
    const bool command_option =
        text.size() >= 2 && text[0] == '-' && text[1] != '-' && text.find('c') != std::string::npos;
    if (!shell || !command_option || i + 1 == words.size()) continue;
    command_lines(words[++i].text, lines, depth + 1);
    shell = false;
  }
}

// What one line's Pythons, nodes and shells run: each word a program
// stands in, read with the variables the line assigned before
// (`INSTALL_PYTHON=/usr/bin/python3` ... `"$INSTALL_PYTHON" -mpre_commit`).
struct LineRuns {
  std::vector<std::string> modules;  // `python -m x`: "x"
  std::vector<std::pair<std::string, ScriptKind>> scripts;
  // The interpreter, and its script (none: the working folder goes first).
  std::vector<std::pair<std::string, std::optional<std::string>>> python_first;
};

class LineReader {
 public:
  explicit LineReader(const std::vector<context::ShellWord>& words) : words_(words) {}

  LineRuns read() {
    for (i_ = 0; i_ < words_.size(); ++i_) {
      const auto& word = words_[i_];
      if (const auto assigned = assignment(word.text); assigned && !word.program) {
        variables_[std::string(assigned->first)] = std::string(assigned->second);
        if (assigned->first == "PYTHONSAFEPATH") safe_before_ = !assigned->second.empty();
        continue;
      }
      if (!word.program) {
        safe_before_ = false;
        continue;
      }
      const auto program = expanded(word);
      if (context::names_python(program)) {
        python(program);
      } else if (node_name(program)) {
        script_after(ScriptKind::node, "rCeipx", {"--require", "--import", "--loader"});
      } else if (shell_name(program)) {
        script_after(ScriptKind::shell, "oO", {});
      }
      // `env PYTHONSAFEPATH=1 python3`: the assignment still stands.
      if (fs::path(program).filename() != "env") safe_before_ = false;
    }
    return std::move(runs_);
  }

 private:
  // The word with a variable the line set standing for it, whole.
  std::string expanded(const context::ShellWord& word) const {
    if (!word.leading_variable) return word.text;
    auto name = std::string_view(word.text).substr(1);
    if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
    const auto found = variables_.find(std::string(name));
    return found == variables_.end() ? word.text : found->second;
  }

  bool argument(std::size_t at) const { return at < words_.size() && !words_[at].program; }

  void python(const std::string& interpreter) {
    bool safe_option = false;
    bool environment_ignored = false;
    std::optional<std::string> script;
    bool working_folder = false;
    for (++i_; argument(i_); ++i_) {
      const auto& text = words_[i_].text;
      if (words_[i_].redirected) continue;
      if (text == "-") {
        working_folder = true;
        break;
      }
      if (text == "--") {
        if (argument(i_ + 1)) script = words_[++i_].text;
        break;
      }
      if (text.starts_with("--")) {
        if (text == "--check-hash-based-pycs") ++i_;
        continue;
      }
      if (!text.starts_with('-')) {
        script = text;
        break;
      }
      // Short options run together ("-Im json.tool"): after an 'm', 'c',
      // 'W' or 'X' the rest is that option's, or the next word.
      const std::string_view options = std::string_view(text).substr(1);
      const auto at = options.find_first_of("mcWX");
      for (const char option : options.substr(0, at)) {
        if (option == 'P' || option == 'I') safe_option = true;
        if (option == 'E' || option == 'I') environment_ignored = true;
      }
      if (at == std::string_view::npos) continue;
      std::string_view value = options.substr(at + 1);
      if (value.empty() && argument(i_ + 1)) value = words_[++i_].text;
      if (options[at] == 'm') {
        const auto top = top_module(value);
        if (python_identifier(top)) runs_.modules.emplace_back(top);
      }
      if (options[at] == 'm' || options[at] == 'c') {
        working_folder = true;
        break;
      }
    }
    // With no script, no -m and no -c it reads its program from its input.
    if (!script) working_folder = true;
    if (script) runs_.scripts.emplace_back(*script, ScriptKind::python);
    // `-E` has it read no PYTHON* variable, PYTHONSAFEPATH among them.
    const bool safe = safe_option || (safe_before_ && !environment_ignored);
    if (!safe) runs_.python_first.emplace_back(interpreter, working_folder ? std::nullopt : script);
    stop_before_next_program();
  }

  // A loop over a program's words ends on the next program's: it is read
  // as one.
  void stop_before_next_program() {
    if (i_ < words_.size() && words_[i_].program) --i_;
  }

  // The first word that is no option is the script, past the options
  // that take a value (`valued`, short or long).
  void script_after(ScriptKind kind, std::string_view valued,
                    std::initializer_list<std::string_view> long_valued) {
    for (++i_; argument(i_); ++i_) {
      const auto& text = words_[i_].text;
      if (words_[i_].redirected) continue;
      if (text == "--") {
        if (argument(i_ + 1)) runs_.scripts.emplace_back(words_[++i_].text, kind);
        return;
      }
      if (text.starts_with("--")) {
        const bool takes =
            std::find(long_valued.begin(), long_valued.end(), text) != long_valued.end();
        if (takes) ++i_;
        continue;
      }
      if (text.starts_with('-') || text.starts_with('+')) {
        // A command string is read as a line of its own; a node's code runs
        // no script.
        if (text.find_first_of(kind == ScriptKind::shell ? "c" : "ep") != std::string::npos) {
          return;
        }
        if (text.size() == 2 && valued.find(text[1]) != std::string_view::npos) ++i_;
        continue;
      }
      runs_.scripts.emplace_back(text, kind);
      return;
    }
    stop_before_next_program();
  }

  const std::vector<context::ShellWord>& words_;
  std::size_t i_ = 0;
  std::map<std::string, std::string> variables_;
  bool safe_before_ = false;
  LineRuns runs_;
};

std::optional<ScriptKind> kind_by_name(const fs::path& path) {
  const auto extension = path.extension();
  if (extension == ".py") return ScriptKind::python;
  if (extension == ".js" || extension == ".cjs" || extension == ".mjs") return ScriptKind::node;
  if (extension == ".sh" || extension == ".bash") return ScriptKind::shell;
  return std::nullopt;
}

void add_once(std::vector<fs::path>& paths, fs::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

}  // namespace

std::vector<GitProgram> git_programs(const std::vector<GitSetting>& settings) {
  std::vector<GitProgram> programs;
  for (const auto& setting : settings) {
    const auto key = setting_key(setting.key);
    const auto* row = key ? row_for(kProgramSettings, *key) : nullptr;
    if (row == nullptr || !setting.value) continue;
    if (auto command = command_of(row->says, *setting.value)) {
      programs.push_back({setting.key, std::move(*command)});
    }
  }
  return programs;
}

std::vector<GitProgram> person_git_programs() {
  std::vector<GitProgram> programs;
  for (const auto& file : person_configuration_files()) {
    if (!util::file_status(file, util::Links::followed).present) continue;
    auto read = read_with_includes(file, read_included_settings);
    auto more = git_programs(read.settings);
    programs.insert(programs.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return programs;
}

bool configuration_text_may_start_programs(std::string_view text) {
  if (text_may_include(text)) return true;
  // A setting is written under its section's name, in any case.
  const auto lower = util::ascii_lower(text);
  return std::any_of(
      std::begin(kProgramSettings), std::end(kProgramSettings),
      [&](const auto& row) { return lower.find(row.key.section()) != std::string::npos; });
}

ProgramFiles program_files(const GitProgram& program, const fs::path& folder,
                           const fs::path& home) {
  ProgramFiles found;
  const auto add_script = [&](fs::path path, ScriptKind kind) {
    const ProgramScript script{std::move(path), kind};
    if (std::find(found.scripts.begin(), found.scripts.end(), script) == found.scripts.end()) {
      found.scripts.push_back(script);
    }
  };
  const auto in_folder = [&](const std::string& word) {
    return (folder / word).lexically_normal();
  };
  for (const auto& word : context::hook_line_files(program.command, folder, home).named) {
    if (!word.variable.empty() || !context::word_names_a_file(word)) continue;
    add_once(found.files, word.path);
    if (const auto kind = kind_by_name(word.path)) add_script(word.path, *kind);
  }
  std::vector<std::string> lines;
  command_lines(program.command, lines);
  // The scripts a Python word runs: where it looks first is its own say.
  std::vector<fs::path> run_by_python;
  for (const auto& line : lines) {
    auto runs = LineReader(context::shell_words(line)).read();
    for (const auto& module : runs.modules) {
      const auto file = folder / (module + ".py");
      run_by_python.push_back(file);
      add_once(found.files, file);
      add_script(file, ScriptKind::python);
      add_once(found.folders, folder / module);
    }
    for (const auto& [word, kind] : runs.scripts) {
      if (word.empty() || word.find('$') != std::string::npos) continue;
      add_once(found.files, in_folder(word));
      add_script(in_folder(word), kind);
      if (kind == ScriptKind::python) run_by_python.push_back(in_folder(word));
    }
    for (const auto& [interpreter, script] : runs.python_first) {
      const PythonFirst first{script ? in_folder(*script).parent_path() : folder, interpreter};
      if (std::find(found.python_first.begin(), found.python_first.end(), first) ==
          found.python_first.end()) {
        found.python_first.push_back(first);
      }
    }
  }
  // A Python script run by its own name (`./tools/strip.py`) looks first
  // in its own folder too.
  for (const auto& script : found.scripts) {
    if (script.kind != ScriptKind::python ||
        std::find(run_by_python.begin(), run_by_python.end(), script.path) != run_by_python.end()) {
      continue;
    }
    const PythonFirst first{script.path.parent_path(), "python3"};
    if (std::find(found.python_first.begin(), found.python_first.end(), first) ==
        found.python_first.end()) {
      found.python_first.push_back(first);
    }
  }
  return found;
}

bool hook_manager_list(std::string_view name) {
  return name == ".pre-commit-config.yaml" || name.starts_with("lefthook") ||
         name.starts_with(".lefthook");
}

std::vector<std::string> hook_manager_commands(std::string_view name, std::string_view text) {
  std::vector<std::string> commands;
  if (!hook_manager_list(name)) return commands;
  const bool pre_commit = name == ".pre-commit-config.yaml";
  // pre-commit runs a local hook's entry in the working folder; another
  // repository's hooks run from their own copy of it, elsewhere.
  bool local = false;
  const auto value_of = [](std::string_view line, std::string_view key) {
    auto rest = util::trim_ascii(line, " \t");
    if (rest.starts_with("- ")) rest = util::trim_ascii(rest.substr(2), " \t");
    if (!rest.starts_with(key) || rest.size() == key.size() || rest[key.size()] != ':') {
      return std::optional<std::string_view>();
    }
    auto value = util::trim_ascii(rest.substr(key.size() + 1), " \t");
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::optional<std::string_view>(value);
  };
  std::size_t start = 0;
  std::optional<std::size_t> block_indent;  // reading a `run: |` block
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    start = end + 1;
    const auto indent = line.find_first_not_of(" \t");
    if (indent == std::string_view::npos) continue;
    if (block_indent) {
      if (indent > *block_indent) {
        commands.back() += std::string(util::trim_ascii(line, " \t")) + "\n";
        continue;
      }
      block_indent.reset();
    }
    if (pre_commit) {
      if (const auto repo = value_of(line, "repo")) local = *repo == "local";
      if (const auto entry = value_of(line, "entry"); entry && local) {
        commands.emplace_back(*entry);
      }
      continue;
    }
    const auto run = value_of(line, "run");
    if (!run) continue;
    if (*run == "|" || *run == ">" || *run == "|-" || *run == ">-") {
      commands.emplace_back();
      block_indent = indent;
    } else {
      commands.emplace_back(*run);
    }
  }
  return commands;
}

std::vector<ProgramScript> script_loads(ScriptKind kind, const fs::path& script,
                                        std::string_view text, const fs::path& folder) {
  std::vector<ProgramScript> loads;
  const auto add = [&](fs::path path, ScriptKind as) {
    path = path.lexically_normal();
    const ProgramScript load{std::move(path), as};
    if (std::find(loads.begin(), loads.end(), load) == loads.end()) loads.push_back(load);
  };
  const auto own_folder = script.parent_path();
  if (kind == ScriptKind::node) {
    // require('./x'), require("../x"), import ... from './x', import('./x'):
    // node tries the name as it is, then with its extensions, then as a
    // folder's index.
    for (const std::string_view opener : {"require(", "from ", "import(", "import "}) {
      for (auto at = text.find(opener); at != std::string_view::npos;
           at = text.find(opener, at + 1)) {
        auto rest = util::trim_ascii(text.substr(at + opener.size()), " \t");
        if (rest.empty() || (rest[0] != '\'' && rest[0] != '"' && rest[0] != '`')) continue;
        const auto close = rest.find(rest[0], 1);
        if (close == std::string_view::npos) continue;
        const auto name = rest.substr(1, close - 1);
        if (!name.starts_with("./") && !name.starts_with("../")) continue;
        const auto base = own_folder / name;
        add(base, ScriptKind::node);
        for (const std::string_view extension : {".js", ".cjs", ".mjs", ".json", ".node"}) {
          add(fs::path(base.native() + std::string(extension)), ScriptKind::node);
        }
        for (const std::string_view index : {"index.js", "index.cjs", "index.mjs", "index.json"}) {
          add(base / index, ScriptKind::node);
        }
      }
    }
  } else if (kind == ScriptKind::shell) {
    const auto words = context::shell_words(text);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (!words[i].program || (words[i].text != "." && words[i].text != "source")) continue;
      const auto& named = words[i + 1].text;
      if (named.empty()) continue;
      if (named.find('$') == std::string::npos) {
        // Relative to where the shell runs, as the shell reads it.
        add(named.starts_with('/') ? fs::path(named) : folder / named, ScriptKind::shell);
      } else {
        // "$(dirname "$0")/lib.sh", "${0%/*}/lib.sh", "$here/lib.sh": most
        // often the script's own folder.
        const auto slash = named.rfind('/');
        const auto last = std::string_view(named).substr(slash + 1);
        if (slash != std::string::npos && !last.empty() && last.find('$') == std::string::npos) {
          add(own_folder / last, ScriptKind::shell);
        }
      }
    }
  }
  return loads;
}

std::vector<std::string> python_imports(std::string_view source) {
  std::vector<std::string> modules;
  const auto add = [&](std::string_view dotted) {
    const auto top = top_module(util::trim_ascii(dotted, " \t"));
    if (!python_identifier(top)) return;
    if (std::find(modules.begin(), modules.end(), top) == modules.end()) modules.emplace_back(top);
  };
  std::size_t start = 0;
  while (start <= source.size()) {
    auto end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    // Statements after a ';' too: "import os; import helper".
    auto line = source.substr(start, end - start);
    start = end + 1;
    while (!line.empty()) {
      const auto semicolon = line.find(';');
      auto statement = util::trim_ascii(line.substr(0, semicolon), " \t");
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      if (statement.starts_with("import ") || statement.starts_with("import\t")) {
        auto names = statement.substr(7);
        while (!names.empty()) {
          const auto comma = names.find(',');
          auto name = util::trim_ascii(names.substr(0, comma), " \t");
          name = name.substr(0, name.find_first_of(" \t"));
          add(name);
          names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        }
      } else if (statement.starts_with("from ") || statement.starts_with("from\t")) {
        auto name = util::trim_ascii(statement.substr(5), " \t");
        add(name.substr(0, name.find_first_of(" \t")));
      }
    }
  }
  return modules;
}

}  // namespace zembric::agent_reach
