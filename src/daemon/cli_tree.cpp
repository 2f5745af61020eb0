// The command tree of zembric-daemon: global options and the top-level
// subcommands with their texts, arguments, defaults and environment fallbacks.
// The help texts are user-facing; ticket tags in them are part of the text.

#include "core/version.hpp"
#include "daemon/cli_command.hpp"

namespace zembric::daemon::cli {
namespace {

// The version text has a single source in core. This view refers to it without a copy and enters
// the tree through version() on the top command in build_cli_command().
constexpr std::string_view kVersion = core::kDaemonVersion;

// The delegation id is a UUID in any of its text forms.
Arg delegation_id_option() {
  // With required() and neither a default nor a variable to fall back on, a line without
  // `--delegation-id` is rejected, so mcp_bridge() can read the id with value(). The kind Uuid has
  // the text checked while the line is matched. The first string is the lookup id and the second
  // the long option name; they differ in '_' and '-', and lookups must use the first.
  return option("delegation_id", "delegation-id", "DELEGATION_ID", ValueKind::Uuid)
      .required()
      .help("The delegation ID this MCP server instance serves");
}

// Shared by `mcp allow`, `mcp deny` and `mcp unset`, which read it with values("servers").
// required() together with multiple() asks for one name or more: `mcp deny` alone is rejected,
// while `mcp deny Gmail Atlassian` yields two names. A server name that begins with '-' has to
// follow "--", as in `mcp deny -- -local`.
Arg servers_positional() {
  return positional("servers", "SERVERS").required().multiple();
}

// `login` has no arguments of its own, so a make_plain instance is enough to build it. Commands
// with arguments pass a lambda instead, which looks each value up by id; an argument added here
// would call for such a lambda too, to carry its value into commands::Login.
Command login() {
  return Command("login")
      .about("Authenticate this daemon via OAuth Device Grant (Epic 17 N-12)")
      .makes(&make_plain<commands::Login>);
}

Command logout() {
  return Command("logout")
      .about("Revoke the daemon's current session and clear local tokens (Epic 17 N-13)")
      .makes(&make_plain<commands::Logout>);
}

Command enrol() {
  // The first paragraph of long_about() repeats about(), here and in the other commands of this
  // file that set both, so a change to one text has to be made in the other as well.
  return Command("enrol")
      .about("Register (or re-register) this device's ed25519 pubkey with the relay")
      .long_about(
          "Register (or re-register) this device's ed25519 pubkey with the relay.\n\n`zembric "
          "login` already calls this automatically, so you only need this command when "
          "auto-enrolment failed or you want to force a re-register.")
      .makes(&make_plain<commands::Enrol>);
}

// `mcp-bridge` and `mcp-serve` are top-level commands of their own, not subcommands of the `mcp`
// group. The bridge is tied to one delegation through its required id, whereas `mcp-serve` takes
// nothing beyond the global options.
Command mcp_bridge() {
  return Command("mcp-bridge")
      .about(
          "Run as an MCP stdio server for a specific delegation. This subcommand is spawned by "
          "claude as its MCP server subprocess and should not be invoked directly by users")
      .arg(delegation_id_option())
      .makes([](const Matches& m) -> Commands {
        return commands::McpBridge{m.value("delegation_id")};
      });
}

Command mcp_serve() {
  return Command("mcp-serve")
      .about("Run the Zembric MCP server over stdio — the `zembric mcp` entry point")
      .long_about(
          "Run the Zembric MCP server over stdio — the `zembric mcp` entry point.\n\nExposes the "
          "12 Zembric platform tools (wallet, task relay, feed, consulting, knowledge, Quorbin) "
          "to MCP hosts like Claude Code and Cursor. Shares this daemon's login, so `zembric "
          "login` covers it.")
      .makes(&make_plain<commands::McpServe>);
}

// Shared by `delegate` and `delegate-session`, so both fall back to the same text,
// PLATFORM_CHOICE, when no model is named. The global option in build_cli_command() has the same
// id and long name but is a separate argument: it reads ZEMBRIC_DONOR_MODEL and has no default,
// while this one has a default and no variable. MatchedLine keeps the two kinds apart, in `own`
// and `globals`.
Arg model_option() {
  return option("model", "model", "MODEL")
      .defaults("PLATFORM_CHOICE")
      .help("LLM model to request (must be offered by an online donor)");
}

// No argument here is required, so a bare `delegate` matches; a missing prompt is passed on as
// missing, for the command to read stdin. Defaults are written as text and checked when the
// command is left, so "500" and "300" must stay valid U64 numbers. For example, `delegate -pHi
// --timeout 60` gives the prompt "Hi", the model PLATFORM_CHOICE, 500 coins and 60 seconds.
Command delegate() {
  return Command("delegate")
      .about("Submit a task through the running user daemon and wait for the result")
      .long_about(
          "Submit a task through the running user daemon and wait for the result.\n\nRequires a "
          "user daemon (`zembric-daemon --mode user`) to be running. The prompt is encrypted "
          "end-to-end on the relay — the daemon never sends plaintext to the "
          "server.\n\nExamples:\n\n# Prompt via flag zembric-daemon delegate --prompt "
          "\"Summarise ~/report.txt\"\n\n# Prompt via stdin echo \"What is 2 + 2?\" | "
          "zembric-daemon delegate\n\n# Choose model and coin cap zembric-daemon delegate "
          "--prompt \"Write a haiku\" \\ --model claude-opus-4-7 --max-coins 200")
      .arg(option("prompt", "prompt", "PROMPT")
               .short_flag('p')
               .help("The prompt to send to the AI model. Omit to read from stdin (useful for "
                     "piping)"))
      .arg(model_option())
      .arg(option("max_coins", "max-coins", "MAX_COINS", ValueKind::U64)
               .defaults("500")
               .help("Maximum coins to authorise as the escrow cap. The task is rejected if the "
                     "estimated cost exceeds this value"))
      .arg(option("timeout", "timeout", "TIMEOUT", ValueKind::U64)
               .defaults("300")
               .help("Seconds to wait for the donor's result before giving up. The task continues "
                     "running on the donor even if this expires"))
      .makes([](const Matches& m) -> Commands {
        // text() reads the option that may be absent, value() and number() those that have a
        // default. The braces fill the fields by position, and both numbers come from the same
        // call, so swapping them would still compile and would trade the coin cap for the timeout.
        return commands::Delegate{m.text("prompt"), m.value("model"), m.number("max_coins"),
                                  m.number("timeout")};
      });
}

// Works like delegate() but has no prompt argument, since the turns are typed in the session. Both
// alias names are also spelled out by hand in about() and long_about(), so adding or renaming an
// alias means editing those texts too.
Command delegate_session() {
  return Command("delegate-session")
      .alias("chat")
      .hidden_alias("session")
      .about(
          "Interactive multi-turn session (REPL): continuous chat, follow-ups, and slash commands "
          "(/model, /models, /balance, /new, /help). Keeps one tunnel + model session warm across "
          "turns. End with `/exit` or Ctrl-D. Aliases: `chat`, `session`")
      .long_about(
          "Interactive multi-turn session (REPL): continuous chat, follow-ups, and slash commands "
          "(/model, /models, /balance, /new, /help). Keeps one tunnel + model session warm across "
          "turns. End with `/exit` or Ctrl-D. Aliases: `chat`, `session`.\n\nzembric chat "
          "--model gemini-2.5-flash")
      .arg(model_option())
      .arg(option("max_coins", "max-coins", "MAX_COINS", ValueKind::U64)
               .defaults("500")
               .help("Maximum coins to authorise as the escrow cap, per turn"))
      .arg(option("timeout", "timeout", "TIMEOUT", ValueKind::U64)
               .defaults("1800")
               .help("Seconds to wait for each turn's result before giving up. 30 min by default "
                     "so agent commands (builds, tests) have time to finish; lower it with "
                     "--timeout for quick chats"))
      .makes([](const Matches& m) -> Commands {
        // A plain `chat` yields PLATFORM_CHOICE, 500 coins and 1800 seconds, which is 30 minutes
        // per turn and six times the 300 seconds of `delegate`. As there, the two numbers are told
        // apart only by their position.
        return commands::DelegateSession{m.value("model"), m.number("max_coins"),
                                         m.number("timeout")};
      });
}

// The group has no makes() of its own, so requires_subcommand() is what keeps a bare
// `zembric-daemon daemon` from being accepted with no command to build. Both subcommands produce
// the outer type commands::Daemon with the chosen action inside it, and make_plain_in names the
// two types because neither action has arguments. The other groups here follow the same pattern,
// with a lambda where there are arguments to carry.
Command daemon_group() {
  return Command("daemon")
      .about("Manage the running daemon process")
      .long_about(
          "Manage the running daemon process.\n\nExamples:\n\nzembric-daemon daemon stop "
          "zembric-daemon daemon logs")
      .requires_subcommand()
      .subcommand(Command("stop")
                      .about("Ask the running daemon to shut down gracefully")
                      .long_about("Ask the running daemon to shut down gracefully.\n\nSends a "
                                  "`shutdown` JSON-RPC call over the IPC socket and exits.")
                      .makes(&make_plain_in<commands::Daemon, daemon_command::Stop>))
      .subcommand(
          Command("logs")
              .about("Print the daemon log file (only available when started with `--background`)")
              .makes(&make_plain_in<commands::Daemon, daemon_command::Logs>));
}

Command mcp_group() {
  return Command("mcp")
      .about(
          "Configure which of the user's local MCP servers can travel to the donor inside the "
          "context bundle (epic:context-relay-v1, Phase 2.E)")
      .long_about(
          "Configure which of the user's local MCP servers can travel to the donor inside the "
          "context bundle (epic:context-relay-v1, Phase 2.E).\n\nThe policy is persisted to "
          "`~/.zembric/mcp-policy.json` and read by the user daemon's ContextBundleBuilder at "
          "delegation submission time.\n\nExamples:\n\nzembric-daemon mcp allow Context7 Figma "
          "zembric-daemon mcp deny  Gmail Atlassian zembric-daemon mcp default prompt "
          "zembric-daemon mcp list")
      .requires_subcommand()
      .subcommand(
          Command("allow")
              .about("Mark one or more MCP servers as explicitly allowed. Allowed servers ship in "
                     "the bundle with `allowed_by_default = true` so the donor can invoke their "
                     "tools without a JIT permission prompt")
              .arg(servers_positional().help("Server names, as keyed in the user's `.mcp.json`"))
              .makes([](const Matches& m) -> Commands {
                // The lookup id is a plain string that the compiler cannot compare with the one in
                // servers_positional(), so renaming it there means changing this lambda and those
                // of `deny` and `unset` as well.
                return commands::Mcp{mcp_command::Allow{m.values("servers")}};
              }))
      .subcommand(Command("deny")
                      .about("Mark one or more MCP servers as explicitly denied. Denied servers "
                             "are stripped from the bundle entirely — the donor never sees them")
                      .arg(servers_positional())
                      .makes([](const Matches& m) -> Commands {
                        // Allow, Deny and Unset are built from the same list of names, and the
                        // inner type alone says what happens to them. A lambda copied with the
                        // wrong inner type could compile and apply another policy.
                        return commands::Mcp{mcp_command::Deny{m.values("servers")}};
                      }))
      .subcommand(
          Command("unset")
              .about("Clear any explicit Allow/Deny for the named servers so they fall back to "
                     "the default stance (`prompt-default` ships the server in the bundle but "
                     "requires a JIT permission prompt on first use)")
              .arg(servers_positional())
              .makes([](const Matches& m) -> Commands {
                return commands::Mcp{mcp_command::Unset{m.values("servers")}};
              }))
      .subcommand(
          Command("default")
              .about("Set the default policy applied to any server not in the explicit list. One "
                     "of `allow`, `deny`, `prompt`. The shipped default is `prompt` (safest: user "
                     "is asked the first time the donor's CLI tries to use an unseen server)")
              .arg(positional("stance", "STANCE").required().choices({"allow", "deny", "prompt"}))
              .makes([](const Matches& m) -> Commands {
                // choices() has already limited the word to the three stances, so `mcp default
                // ask` is rejected during matching and never gets here. The stance travels on as
                // text; a new one has to be added to choices() and to the code that reads Default.
                return commands::Mcp{mcp_command::Default{m.value("stance")}};
              }))
      .subcommand(Command("list")
                      .about("Print the current `mcp-policy.json` in a human-readable format")
                      .makes(&make_plain_in<commands::Mcp, mcp_command::List>));
}

Command permission_group() {
  return Command("permission")
      .about("Interactive permission prompts (epic:context-relay-v1, Phase 5.D)")
      .long_about(
          "Interactive permission prompts (epic:context-relay-v1, Phase 5.D).\n\n`permission "
          "prompt` long-polls the running user daemon for any MCP server permission requests the "
          "donor has just sent, prints each one, and asks for `allow_once` / `allow_for_session` "
          "/ `deny_once` / `deny_forever`. The answer is forwarded back over the same encrypted "
          "tunnel.\n\nRequires a user daemon (`zembric-daemon --mode user`) to be running. Run "
          "this in a second terminal alongside `delegate` so you can respond when "
          "prompted.\n\nExamples:\n\nzembric-daemon permission prompt zembric-daemon permission "
          "prompt --once")
      .requires_subcommand()
      .subcommand(
          Command("prompt")
              .about("Long-poll the user daemon for pending permission requests and prompt the "
                     "user interactively for each one. Loops until the user sends EOF / Ctrl-C, or "
                     "until exactly one request has been answered when `--once` is passed")
              .arg(flag("once", "once")
                       .help("Exit after answering a single prompt. Useful for "
                             "scripting or one-shot Helper integrations"))
              .makes([](const Matches& m) -> Commands {
                // The flag needs neither a default nor required(): its presence is the value.
                // `permission prompt --once` builds a Prompt that ends after one answer, and
                // without the flag the prompt keeps looping.
                return commands::Permission{permission_command::Prompt{m.flag("once")}};
              }));
}

Command context_group() {
  // A named local is used here, not one chained expression as in the other groups, because
  // build_context_subcommands() fills in an existing command. The return type is a value, so the
  // caller receives its own Command and not a reference to this local.
  Command context("context");
  // The subcommands of `context`, along with their arguments and makes() functions, come from this
  // call; the rest of the function adds only the group's texts and the demand for a subcommand.
  // The examples in long_about() name `export`, `--out` and `--session-id`, so they have to be
  // kept in step with what is built there.
  build_context_subcommands(context);
  return context.requires_subcommand()
      .about(
          "Produce a portable `.ctx.zip` of the current project's context bundle for upload via "
          "the web UI (epic:context-relay-v1, Phase 6.A)")
      .long_about(
          "Produce a portable `.ctx.zip` of the current project's context bundle for upload via "
          "the web UI (epic:context-relay-v1, Phase 6.A).\n\nThe archive contains the same "
          "CLAUDE.md / history / MCP catalog / hook catalog / skills / slash-commands payload the "
          "CLI ships inline. The web client reads it in-browser, generates an ephemeral keypair, "
          "derives the per-delegation session key with the matched donor, and seals the bundle "
          "before upload — the zip itself is plaintext and stays on the user's "
          "disk.\n\nExamples:\n\nzembric-daemon context export zembric-daemon context export "
          "--out ~/my-project.ctx.zip zembric-daemon context export --session-id 4d3f...");
}

// `wallet ledger` without options asks for page 0 with 30 rows. The U32 kind is what makes the
// casts in the lambda lossless: 4294967296 is refused during matching, where a bare cast would
// turn it into 0. Changing the kind to U64 would lose that guard. The limit of 100 rows belongs to
// the backend, so `--size 500` passes through here as 500. Page and size have the same type after
// the casts, so their order in the braces matters.
Command wallet_group() {
  return Command("wallet")
      .about(
          "Show coin balance + ledger entries via the daemon's stored OAuth tokens (Epic 17 "
          "N-19)")
      .long_about(
          "Show coin balance + ledger entries via the daemon's stored OAuth tokens (Epic 17 "
          "N-19).\n\nExamples:\n\nzembric-daemon wallet balance zembric-daemon wallet ledger "
          "--page 0 --size 30")
      .requires_subcommand()
      .subcommand(Command("balance")
                      .about("Print the current coin balance + any escrow currently held")
                      .makes(&make_plain_in<commands::Wallet, wallet_command::Balance>))
      .subcommand(Command("ledger")
                      .about("Print the most recent ledger entries (debits, credits, refunds)")
                      .arg(option("page", "page", "PAGE", ValueKind::U32)
                               .defaults("0")
                               .help("Zero-indexed page number"))
                      .arg(option("size", "size", "SIZE", ValueKind::U32)
                               .defaults("30")
                               .help("Rows per page; backend caps at 100"))
                      .makes([](const Matches& m) -> Commands {
                        // U32 values are range-checked by the matcher.
                        return commands::Wallet{
                            wallet_command::Ledger{static_cast<std::uint32_t>(m.number("page")),
                                                   static_cast<std::uint32_t>(m.number("size"))}};
                      }));
}

// None of the three subcommands has arguments of its own, so make_plain_in builds them all. Global
// options are still accepted after them, as in `vault lock --log debug`.
Command vault_group() {
  return Command("vault")
      .about(
          "Manage your encryption vault — the durable key that protects your task results "
          "end-to-end (tasks #10 / #11)")
      .long_about(
          "Manage your encryption vault — the durable key that protects your task results "
          "end-to-end (tasks #10 / #11).\n\nzembric vault setup zembric vault unlock zembric "
          "vault lock")
      .requires_subcommand()
      .subcommand(
          Command("setup")
              .about("Create your encryption vault, or unlock an existing one, and cache it")
              .makes(&make_plain_in<commands::Vault, vault_command::Setup>))
      .subcommand(Command("unlock")
                      .about("Re-derive and cache the key pair for your existing vault")
                      .makes(&make_plain_in<commands::Vault, vault_command::Unlock>))
      .subcommand(Command("lock")
                      .about("Remove the cached key from the OS keychain")
                      .makes(&make_plain_in<commands::Vault, vault_command::Lock>));
}

// The admin secret is a credential: help names its variable but never shows
// the variable's value.
Arg admin_secret_option(std::string_view help) {
  // Shared by `escrow init` and `dispute open`, so both use the same id, option name and variable
  // and differ only in the help text. There is no required() and no default: a secret missing from
  // both the line and the environment does not stop the matching, and the commands read it with
  // text(). Both callers pass string literals for `help`, which live as long as the program, so
  // the view stays valid even if it is kept.
  return option("admin_secret", "admin-secret", "ADMIN_SECRET")
      .env("ZEMBRIC_ADMIN_SECRET")
      .hide_env_value()
      .help(help);
}

Command escrow_group() {
  return Command("escrow")
      .about("Platform escrow key administration (admin)")
      .long_about("Platform escrow key administration (admin).\n\nzembric escrow init")
      .requires_subcommand()
      .subcommand(
          Command("init")
              .about("Create and install the platform escrow key")
              .arg(admin_secret_option(
                  "The platform admin secret (X-Admin-Secret). Required because /admin/** is "
                  "guarded by the admin-secret filter in addition to the ADMIN role. Falls back "
                  "to the ZEMBRIC_ADMIN_SECRET env var if omitted"))
              .makes([](const Matches& m) -> Commands {
                // text() rather than value(), because the secret may be absent; commands::Escrow
                // receives it either way and has to deal with a missing one.
                return commands::Escrow{escrow_command::Init{m.text("admin_secret")}};
              }));
}

// `dispute open` takes the delegation id as a positional word, whereas `mcp-bridge` takes it as an
// option. Both use the id "delegation_id" and the kind Uuid, so malformed text is rejected before
// the command is built.
Command dispute_group() {
  return Command("dispute")
      .about("Decrypt a delegation's result via escrow for a dispute (admin)")
      .long_about(
          "Decrypt a delegation's result via escrow for a dispute (admin).\n\nzembric dispute "
          "open <delegation-id>")
      .requires_subcommand()
      .subcommand(Command("open")
                      .about("Decrypt a disputed delegation's result via escrow")
                      .arg(positional("delegation_id", "DELEGATION_ID", ValueKind::Uuid)
                               .required()
                               .help("The delegation ID under dispute"))
                      .arg(admin_secret_option(
                          "The platform admin secret (X-Admin-Secret); falls back to the "
                          "ZEMBRIC_ADMIN_SECRET env var. Required to read the escrow blob"))
                      .makes([](const Matches& m) -> Commands {
                        // The two getters follow the declarations above: the id is required and
                        // read with value(), the secret is optional and read with text().
                        return commands::Dispute{dispute_command::Open{m.value("delegation_id"),
                                                                       m.text("admin_secret")}};
                      }));
}

}  // namespace

// Adds the top-level subcommands to a command owned by the caller and returns that same command
// for chaining. Names and aliases share one level here, so a new command must avoid not only the
// listed names but also `chat` and `session`, which belong to `delegate-session`.
Command& build_daemon_cli(Command& top) {
  return top.subcommand(login())
      .subcommand(logout())
      .subcommand(enrol())
      .subcommand(mcp_bridge())
      .subcommand(mcp_serve())
      .subcommand(delegate())
      .subcommand(delegate_session())
      .subcommand(daemon_group())
      .subcommand(mcp_group())
      .subcommand(permission_group())
      .subcommand(context_group())
      .subcommand(wallet_group())
      .subcommand(vault_group())
      .subcommand(escrow_group())
      .subcommand(dispute_group());
}

// Builds the whole tree: first the subcommands, then the options that are accepted on each of
// them. The `help` subcommands are not added here, yet match_command_line() needs them, so
// add_help_subcommands has to be applied to the result before matching.
Command build_cli_command() {
  Command top("zembric-daemon");
  // The returned reference can be ignored because the subcommands are added to `top` in place.
  build_daemon_cli(top);
  // Each argument added to `top` is marked global(), so it may stand before or after the
  // subcommand name: in `--mode donor wallet balance --mode user` the deeper `user` wins. Only
  // `mode` and `log` have defaults. The others stay unset when neither the line nor the
  // environment gives a value, which leaves room for config.toml; a default added here would hide
  // whether the user had set one. `mode` and `log` have no choices() list, unlike the stance of
  // `mcp default`, so their words are passed on as plain text.
  top.arg(option("mode", "mode", "MODE")
              .global()
              .defaults("user")
              .env("ZEMBRIC_DAEMON_MODE")
              .help("Operating mode. One of: user, donor, helper-internal"))
      .arg(option("relay_url", "relay-url", "RELAY_URL")
               .global()
               .env("ZEMBRIC_RELAY_URL")
               .help("Override the relay URL (e.g. for local dev)"))
      // A credential: help never shows the variable's value.
      .arg(option("access_token", "access-token", "ACCESS_TOKEN")
               .global()
               .env("ZEMBRIC_ACCESS_TOKEN")
               .hide_env_value()
               .help("Legacy static-token override. Prefer `zembric-daemon login` instead"))
      .arg(option("log", "log", "LOG")
               .global()
               .defaults("info")
               .env("ZEMBRIC_LOG")
               .help("Log level (error, warn, info, debug, trace)"))
      .arg(flag("background", "background")
               .global()
               .help("Detach from the terminal and log to a file instead of stdout")
               .long_help("Detach from the terminal and log to a file instead of stdout.\n\nUsed "
                          "internally by `zembric-daemon delegate` when it auto-spawns a user "
                          "daemon; not normally set by users directly."))
      .arg(option("model", "model", "MODEL")
               .global()
               .env("ZEMBRIC_DONOR_MODEL")
               .help("Subscription model the donor offers (e.g. `claude-sonnet-4-6`, "
                     "`claude-haiku-4-5`, `claude-opus-4-7`). Reported in heartbeats so the "
                     "matcher can route only same-model tasks to this donor"))
      .arg(flag("pick_model", "pick-model")
               .global()
               .help("Force the interactive donor model picker at startup, even if models are "
                     "already configured. Donor mode only; requires an interactive terminal"))
      .arg(option("max_concurrent", "max-concurrent", "MAX_CONCURRENT", ValueKind::U8)
               .global()
               .env("ZEMBRIC_MAX_CONCURRENT")
               .help("Maximum number of tasks this donor accepts concurrently. Defaults to 2 "
                     "when not set in config.toml"))
      .arg(option("per_task_tokens", "per-task-tokens", "PER_TASK_TOKENS", ValueKind::U64)
               .global()
               .env("ZEMBRIC_PER_TASK_TOKENS")
               .help("Per-task token cap. Tasks larger than this are rejected at assign time. "
                     "Defaults to 10 000 when not set"))
      .arg(option("weekly_budget", "weekly-budget", "WEEKLY_BUDGET", ValueKind::U64)
               .global()
               .env("ZEMBRIC_WEEKLY_BUDGET")
               .help("Weekly token budget the donor is willing to spend. Resets every Monday "
                     "00:00 UTC. When unset, capacity is bounded only by the per-task cap"))
      .arg(option("idle", "idle", "IDLE", ValueKind::U64)
               .global()
               .env("ZEMBRIC_IDLE_TIMEOUT_SECONDS")
               .help("Seconds of inactivity before the user daemon auto-exits. Overrides the "
                     "`idle_timeout_seconds` from config.toml (default 30). Set to 0 to keep the "
                     "daemon running until stopped (`zembric daemon stop`). User mode only"))
      .version(kVersion)
      .about("Zembric daemon — user | donor | helper-internal mode");
  return top;
}

}  // namespace zembric::daemon::cli
