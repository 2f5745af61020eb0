// The subcommands of the `context` group: catalog sync, probe, archive export,
// the bundle summary, per-project preferences and the confirmation responder.

#include "daemon/cli_command.hpp"

namespace zembric::daemon::cli {
namespace {

using context_command::Configure;

// Maker for a subcommand without options of its own: the matches are ignored and an empty Record
// goes into commands::Context. Each instantiation is an ordinary function, so its address can be
// handed to makes(). A record that gains an option needs a lambda reading the matches instead,
// because here the typed value would be dropped without notice.
template <class Record>
Commands make_context(const Matches&) {
  return commands::Context{Record{}};
}

// Shared by export, show and configure, so the id their makers look up with m.path("cwd") is
// spelled in one place. Only the help differs per caller. A Path value passes the matcher
// unchecked: neither its existence nor its UTF-8 validity is tested while parsing.
Arg cwd_option(std::string_view help) {
  return option("cwd", "cwd", "CWD", ValueKind::Path).help(help);
}

// No option here is marked required, so a bare "context export" parses, and the defaults named in
// the help are not filled in by the parser. They are left to whoever handles the Export record.
Command export_command() {
  return Command("export")
      .about(
          "Package the current project's context bundle into a portable `.ctx.zip` for upload via "
          "the web UI. The archive contains plaintext `manifest.json` + `bundle.json`; "
          "browser-side code seals it under the per-delegation session key before upload")
      .arg(option("out", "out", "OUT", ValueKind::Path)
               .short_flag('o')
               .help("Output archive path. Defaults to `./<project>-context.ctx.zip` in the "
                     "current directory"))
      .arg(cwd_option(
          "Override the project root the bundle is built from. Defaults to the current working "
          "directory. Used to export a different project without `cd`ing"))
      .arg(option("session_id", "session-id", "SESSION_ID")
               .help("Claude Code session id to attach (corresponds to "
                     "`~/.claude/projects/<encoded-cwd>/<session-id>.jsonl`). Omit to ship a "
                     "bundle without conversation history"))
      .makes([](const Matches& m) -> Commands {
        // The record is filled by position: output path, project root, session id. The first two
        // both come from m.path, so swapping them would still compile. The lookup keys are the ids
        // given first to option(), hence "session_id" with an underscore, although the user types
        // --session-id.
        return commands::Context{
            context_command::Export{m.path("out"), m.path("cwd"), m.text("session_id")}};
      });
}

// Takes the same project root and session id as export, so a summary can be requested for the same
// inputs before an archive is built. Its --json flag is carried in the record and changes nothing
// in how the line is parsed.
Command show_command() {
  // The long text repeats the short one in full because render_help prints one or the other, not
  // both. A paragraph added only to about() would be missing from --help, so wording shared by
  // both forms must be edited in both places.
  return Command("show")
      .about(
          "Print a summary of the context bundle the daemon would ship for the current project "
          "(epic:context-relay-v1, Phase 7). Shows CLAUDE.md line counts, MCP servers + tools, "
          "hooks, skills, slash commands, conversation history size, the per-project shape hash, "
          "and any prefs that apply")
      .long_about(
          "Print a summary of the context bundle the daemon would ship for the current project "
          "(epic:context-relay-v1, Phase 7). Shows CLAUDE.md line counts, MCP servers + tools, "
          "hooks, skills, slash commands, conversation history size, the per-project shape hash, "
          "and any prefs that apply.\n\nUseful for verifying privacy boundaries before "
          "delegating from a new project, and for debugging why a particular field is or is not "
          "making it into the bundle.\n\nExamples:\n\nzembric-daemon context show zembric-daemon "
          "context show --cwd /path/to/proj --session-id <id>")
      .arg(cwd_option("Override the project root. Defaults to the current working directory"))
      .arg(option("session_id", "session-id", "SESSION_ID")
               .help("Claude Code session id to include conversation history from. Omit to show "
                     "the bundle without history"))
      .arg(flag("json", "json")
               .help("Emit the bundle summary as machine-readable JSON instead of the human "
                     "panel. Useful for piping into other tools"))
      .makes([](const Matches& m) -> Commands {
        // Positional again: project root, session id, JSON switch. A new field in the middle of
        // Show would shift these values, so the record and this list have to change together.
        return commands::Context{
            context_command::Show{m.path("cwd"), m.text("session_id"), m.flag("json")}};
      });
}

// Collects stance, exclusions, approval and reset into one Configure record. The options are
// parsed independently of each other, in whatever order they are typed, and the maker only copies
// them; prompting and writing preferences happen when the record is handled.
Command configure_command() {
  return Command("configure")
      .about(
          "Interactively configure per-project preferences for what gets shipped in the context "
          "bundle (epic:context-relay-v1, Phase 7.B)")
      .long_about(
          "Interactively configure per-project preferences for what gets shipped in the context "
          "bundle (epic:context-relay-v1, Phase 7.B).\n\nWalks the user through:\n\n1. A summary "
          "of what would ship today (same as 'context show') 2. Project stance: auto_approve / "
          "prompt / strict 3. Per-field includes (CLAUDE.md, history, MCP, hooks, ...) 4. "
          "Approve the current shape so the daemon ships silently until something "
          "changes\n\nChoices persist to ~/.zembric/context-prefs.json. The daemon reads the "
          "same file before every delegation seal.\n\nFor non-interactive automation, the "
          "related flags (--stance, --no-history, --no-hooks, --approve, --reset) all skip the "
          "relevant prompt step.\n\nExamples:\n\nzembric-daemon context configure                 "
          "# full prompt zembric-daemon context configure --stance auto_approve --approve "
          "zembric-daemon context configure --no-history --no-skills zembric-daemon context "
          "configure --reset         # clear the entry")
      .arg(cwd_option("Override the project root. Defaults to the current working directory"))
      .arg(option("stance", "stance", "STANCE")
               .choices({"auto_approve", "prompt", "strict"})
               .help("Set the stance non-interactively. One of: auto_approve, prompt, strict"))
      .arg(flag("no_history", "no-history").help("Exclude conversation history from the bundle"))
      .arg(flag("no_mcp", "no-mcp").help("Exclude the MCP catalog (servers + tool schemas)"))
      .arg(flag("no_hooks", "no-hooks").help("Exclude the hook catalog"))
      .arg(flag("no_skills", "no-skills").help("Exclude the skills list"))
      .arg(flag("no_slash_commands", "no-slash-commands").help("Exclude the slash-commands list"))
      .arg(flag("no_claude_md", "no-claude-md").help("Exclude the project CLAUDE.md"))
      .arg(flag("no_user_global", "no-user-global")
               .help("Exclude the user-global ~/.claude/CLAUDE.md"))
      .arg(flag("approve", "approve")
               .help("Approve the current shape for this project. Subsequent delegations on "
                     "`auto_approve` skip the confirmation prompt entirely until the shape changes "
                     "(new MCP server, new hook, ...)"))
      .arg(flag("reset", "reset")
               .help("Clear the project's entry in context-prefs.json and exit without any other "
                     "changes. Mutually exclusive with the other flags"))
      .makes([](const Matches& m) -> Commands {
        // Filled by field name, unlike the sibling makers, because nine of the eleven values are
        // flags. In a brace list two swapped flags would compile and exclude the wrong part of the
        // bundle. A new option needs its line here as well as its arg() above, or it is accepted
        // and then ignored.
        Configure c;
        c.cwd = m.path("cwd");
        // No default is declared for the stance, so when it is left out the matcher stores nothing
        // for it, which is not the same as the user typing "prompt".
        c.stance = m.text("stance");
        // The exclusion flags are negative: true means leave the item out. For example, "configure
        // --no-history --no-skills" sets no_history and no_skills, and the other exclusions stay
        // unset.
        c.no_history = m.flag("no_history");
        c.no_mcp = m.flag("no_mcp");
        c.no_hooks = m.flag("no_hooks");
        c.no_skills = m.flag("no_skills");
        c.no_slash_commands = m.flag("no_slash_commands");
        c.no_claude_md = m.flag("no_claude_md");
        c.no_user_global = m.flag("no_user_global");
        c.approve = m.flag("approve");
        c.reset = m.flag("reset");
        // The record holds text as well as flags, so it is moved rather than copied into the
        // variant; c must not be read after this.
        return commands::Context{std::move(c)};
      });
}

// The only choice made at parse time is whether to stop after one answer. The polling and the
// connection to the daemon described in the help belong to the handler of the Prompt record.
Command prompt_command() {
  return Command("prompt")
      .about(
          "Interactive responder for pending context-bundle confirmations (epic:context-relay-v1, "
          "Phase 7.C)")
      .long_about(
          "Interactive responder for pending context-bundle confirmations (epic:context-relay-v1, "
          "Phase 7.C).\n\nLong-polls the running user daemon for any context-confirm requests it "
          "has queued from the seal-envelope path, prints the summary panel, and asks the user "
          "for approve / approve_once / reject. The 5s default-OK timeout on the daemon side "
          "means this only catches confirmations the user actively chooses to engage "
          "with.\n\nRequires a running user daemon (`zembric-daemon --mode user`). Run in a "
          "second terminal alongside `delegate` to handle the confirmation panels as they "
          "fire.\n\nExamples:\n\nzembric-daemon context prompt zembric-daemon context prompt "
          "--once")
      .arg(flag("once", "once")
               .help("Exit after answering a single confirmation. Useful for scripting or "
                     "one-shot Helper integrations"))
      .makes([](const Matches& m) -> Commands {
        // Without --once the record carries an unset flag, which by the help text means the
        // responder goes on after the first answer.
        return commands::Context{context_command::Prompt{m.flag("once")}};
      });
}

}  // namespace

// Adds eight subcommands to the given group in place and returns that same group, so the caller
// can go on chaining. This has to happen before add_help_subcommands walks the tree, since that
// skips a command that has no subcommands yet and the group would lack its own "help".
Command& build_context_subcommands(Command& context) {
  // The order of these calls is the order in the group's "Commands:" list. Catalog, push, pull and
  // probe take no options and share make_context; the other four have builders above because their
  // makers read matches.
  return context
      .subcommand(
          Command("catalog")
              .about("Show the local context catalog (MCP servers, agents, skills) from your "
                     "Claude + Gemini config that can travel with a delegation. Names only - "
                     "secrets stay local")
              .long_about("Show the local context catalog (MCP servers, agents, skills) from your "
                          "Claude + Gemini config that can travel with a delegation. Names only - "
                          "secrets stay local.\n\nzembric context catalog")
              .makes(&make_context<context_command::Catalog>))
      .subcommand(
          Command("push")
              .about("Push your live local catalog (MCP servers, agents, skills - names only) to "
                     "the backend so the web can show + toggle which items travel. No secrets "
                     "leave your machine")
              .long_about("Push your live local catalog (MCP servers, agents, skills - names only) "
                          "to the backend so the web can show + toggle which items travel. No "
                          "secrets leave your machine.\n\nzembric context push")
              .makes(&make_context<context_command::Push>))
      .subcommand(Command("pull")
                      .about("Pull your stored settings (catalog + travels selections + "
                             "allowlist) from the backend and print them")
                      .long_about("Pull your stored settings (catalog + travels selections + "
                                  "allowlist) from the backend and print them.\n\nzembric "
                                  "context pull")
                      .makes(&make_context<context_command::Pull>))
      .subcommand(
          Command("probe")
              .about("Probe your local stdio MCP servers - spawn each one and list its tools. "
                     "Validates that the daemon can run your servers for relay-back (the engine "
                     "behind donor-side tool calls)")
              .long_about("Probe your local stdio MCP servers - spawn each one and list its "
                          "tools. Validates that the daemon can run your servers for relay-back "
                          "(the engine behind donor-side tool calls).\n\nzembric context probe")
              .makes(&make_context<context_command::Probe>))
      .subcommand(export_command())
      .subcommand(show_command())
      .subcommand(configure_command())
      .subcommand(prompt_command());
}

}  // namespace zembric::daemon::cli
