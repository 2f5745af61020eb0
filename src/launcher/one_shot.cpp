#include "launcher/one_shot.hpp"

#include "daemon/cli.hpp"
#include "daemon/cli_command.hpp"
#include "daemon/cli_matcher.hpp"

namespace zembric::launcher {
namespace {

namespace cli = daemon::cli;

// Built per parse: the --log fallback reads ZEMBRIC_LOG as the tree is built.
cli::Command one_shot_command() {
  cli::Command top("zembric");
  top.about("Flags for the default one-shot path (mirrors `zembric-daemon delegate`)")
      .arg(cli::positional("prompt", "PROMPT")
               .help("The prompt to send to the AI model. Omit to read from stdin"))
      .arg(cli::option("model", "model", "MODEL")
               .defaults("claude-sonnet-4-6")
               .help("LLM model to request"))
      .arg(cli::option("max_coins", "max-coins", "MAX_COINS", cli::ValueKind::U64)
               .defaults("500")
               .help("Maximum coins to authorise as the escrow cap"))
      .arg(cli::option("timeout", "timeout", "TIMEOUT", cli::ValueKind::U64)
               .defaults("300")
               .help("Seconds to wait for the donor's result before giving up"))
      .arg(cli::option("log", "log", "LOG")
               .defaults("info")
               .env("ZEMBRIC_LOG")
               .help("Log level forwarded to the daemon"));
  return top;
}

}  // namespace

OneShot parse_one_shot(std::span<const std::string> args) {
  const auto top = one_shot_command();
  const auto line = cli::match_command_line(top, args);
  const auto& m = line.own;
  return OneShot{.prompt = m.text("prompt"),
                 .model = m.value("model"),
                 .max_coins = m.number("max_coins"),
                 .timeout = m.number("timeout"),
                 .log = m.value("log")};
}

std::vector<std::string> one_shot_daemon_args(const OneShot& options) {
  std::vector<std::string> args{"--log",
                                options.log,
                                "delegate",
                                "--model",
                                options.model,
                                "--max-coins",
                                std::to_string(options.max_coins),
                                "--timeout",
                                std::to_string(options.timeout)};
  if (options.prompt) {
    args.push_back("--prompt");
    args.push_back(*options.prompt);
  }
  return args;
}

}  // namespace zembric::launcher
