/*
 * Gives the daemon its first configuration: an existing file is left alone, an installed tool or a
 * missing terminal leads to a file written without questions, and otherwise a five-step dialogue
 * asks for the values. All input and output of the dialogue passes through the seams. The wizard_
 * functions turn each answer into a usable value, falling back to a default instead of asking
 * again. The configuration and its file are changed only after the last answer.
 */
#include "donor/setup_wizard.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "account/model_clis.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "core/paths.hpp"
#include "donor/config_file.hpp"
#include "donor/first_run.hpp"
#include "donor/log_target.hpp"
#include "donor/model_catalog.hpp"
#include "http/client.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/fd_lines.hpp"
#include "util/base_url.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::donor {
namespace {

constexpr std::string_view kEquals = "================================================\n";
constexpr std::string_view kDashes = "------------------------------------------------\n";
constexpr std::string_view kClaudeDownload = "https://docs.anthropic.com/en/docs/claude-code";

// An unsigned decimal with an optional leading "+"; none for anything else or
// a value above `max`.
std::optional<std::uint64_t> unsigned_answer(std::string_view text, std::uint64_t max) {
  // from_chars does not accept a plus sign, so one is removed here; "+" alone is then empty and
  // gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12k", and the error check covers values too large
  // for 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// None stands for any failure: no connection, an error status or a body that cannot be parsed. The
// caller shows the built-in models instead. The strings are taken by value so that they live in
// the coroutine frame across the request.
async::Task<std::optional<std::vector<ModelEntry>>> fetch_public_models(std::string api_base,
                                                                        std::string filter) {
  try {
    // The timeout bounds how long a silent server can hold up the dialogue.
    const http::RestClient client(api_base,
                                  http::ClientOptions{.timeout = std::chrono::seconds(8)});
    const auto response = co_await client.get("/public/models");
    if (!response.ok()) co_return std::nullopt;
    co_return public_models_from_json(response.body, filter);
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// The views point at string literals, so a Provider can be copied and kept across waits.
struct Provider {
  bool gemini = false;
  std::string_view label;
  std::string_view tool;
  std::string_view default_model;
  std::string_view filter;
};

// Any answer but "2" selects Claude, including an empty one, which matches the "[1]" shown in the
// prompt.
Provider provider_of(std::string_view answer) {
  if (answer == "2") return {true, "Gemini", "gemini", "gemini-2.5-flash", "GEMINI"};
  return {false, "Claude", "claude", "claude-sonnet-4-6", "ANTHROPIC"};
}

// Keeps a reference to the seams, so it must not outlive them; run_donor_setup_wizard owns them
// for the whole dialogue.
class Dialogue {
 public:
  explicit Dialogue(SetupSeams& seams) : seams_(seams) {}

  void say(std::string_view text) { seams_.write(text); }

  async::Task<std::string> ask(std::string_view prompt) {
    say(prompt);
    std::string line = co_await async::with_context(
        "reading stdin — is the daemon running in an interactive terminal?", seams_.read_line());
    // Trimming makes a line of spaces equal to an empty one, which the callers read as "take the
    // default".
    co_return std::string(util::trim_ascii(line));
  }

 private:
  SetupSeams& seams_;
};

// Looks the tool up once, and once more after the user presses Enter. A tool that is still missing
// produces a warning only, and the remaining steps go ahead.
async::Task<void> check_tool(Dialogue& dialogue, SetupSeams& seams, const Provider& provider) {
  dialogue.say("\nStep 3 of 5 - CLI check\n");
  dialogue.say(fmt::format("  Checking for {}... ", provider.tool));
  if (seams.locate_tool(provider.tool)) {
    dialogue.say("found.\n");
    co_return;
  }
  dialogue.say("not found.\n\n");
  if (provider.gemini) {
    dialogue.say("  Install Gemini CLI: npm install -g @google/gemini-cli\n");
    dialogue.say("  Then run: gemini --version\n");
  } else {
    dialogue.say(fmt::format("  Install Claude Code from: {}\n", kClaudeDownload));
    dialogue.say("  Then run: claude --version\n");
  }
  const auto path = seams.path_variable();
  dialogue.say(
      fmt::format("\n  Already installed? The daemon searches its OWN PATH, which can differ\n"
                  "  from your shell (common with nvm/volta, or when run as a service).\n"
                  "  Check `which {}` and make sure that directory is on the PATH\n"
                  "  the daemon sees. The daemon's current PATH is:\n"
                  "    {}\n\n",
                  provider.tool, path ? *path : std::string("(unset)")));
  // The answer is ignored; the prompt only holds the dialogue while the user installs the tool.
  co_await dialogue.ask("  Press Enter once installed (or Ctrl+C to exit): ");
  if (seams.locate_tool(provider.tool)) {
    dialogue.say(fmt::format("  {} found.\n", provider.tool));
    co_return;
  }
  dialogue.say(
      fmt::format("\n  Warning: {} still not found on PATH.\n"
                  "  Config will be saved but tasks will fail until the CLI is installed.\n"
                  "  Re-run the daemon after installing to confirm.\n",
                  provider.tool));
}

async::Task<void> run_dialogue(core::DaemonConfig& config, const std::filesystem::path& path,
                               SetupSeams& seams) {
  Dialogue dialogue(seams);
  dialogue.say(fmt::format(
      "\n{}  Zembric Donor Setup\n{}  No configuration found. Let's get you set up.\n\n", kEquals,
      kEquals));

  dialogue.say("Step 1 of 5 - AI provider\n");
  dialogue.say("  [1] Claude (Anthropic)  requires Claude Code CLI\n");
  dialogue.say(
      "  [2] Gemini (Google)     requires Gemini CLI (npm install -g @google/gemini-cli)\n");
  const Provider provider = provider_of(co_await dialogue.ask("Choice [1]: "));

  dialogue.say("\nStep 2 of 5 - Model\n");
  const std::string api_base = util::trim_base_url(config.relay_url);
  auto models = co_await seams.public_models(api_base, std::string(provider.filter));
  // A failed fetch and an empty list are treated alike, so from here on models is set and has at
  // least one entry.
  if (!models || models->empty()) {
    dialogue.say("  (could not reach the server - showing built-in defaults)\n");
    models = builtin_models(provider.gemini);
  }
  for (std::size_t i = 0; i < models->size(); ++i) {
    // Numbers start at 1 for the user; wizard_model_choice subtracts the one again.
    dialogue.say(
        fmt::format("  [{}] {}  ({})\n", i + 1, (*models)[i].display_name, (*models)[i].id));
  }
  dialogue.say("  [c] Enter a custom model name\n");
  dialogue.say("  (or type a model name directly)\n");
  std::string model = co_await dialogue.ask("Choice [1]: ");
  // Handled before wizard_model_choice, which would take "c" itself as a model name. An empty
  // custom name gives the provider's default model, not the first one listed.
  if (model == "c" || model == "C") {
    const auto custom = co_await dialogue.ask("Model name: ");
    model = custom.empty() ? std::string(provider.default_model) : custom;
  } else {
    model = wizard_model_choice(model, *models, provider.default_model);
  }

  co_await check_tool(dialogue, seams, provider);

  dialogue.say("\nStep 4 of 5 - Max concurrent tasks\n");
  dialogue.say("  How many tasks can run simultaneously on this machine?\n");
  dialogue.say("  A higher number earns more coins but uses more resources.\n");
  const auto concurrency = wizard_concurrency(co_await dialogue.ask("  Number [2]: "));

  dialogue.say("\nStep 5 of 5 - Weekly token budget (optional)\n");
  dialogue.say("  Cap the total tokens spent processing tasks per week.\n");
  dialogue.say("  Resets every Monday 00:00 UTC. Leave blank for no limit.\n");
  const auto budget = wizard_budget(
      co_await dialogue.ask("  Limit in thousands (e.g. 500 = 500K tokens) [none]: "));

  // Nothing has been written to the configuration before this point, so a dialogue that is
  // cancelled or fails to read an answer leaves both it and the file as they were.
  config.donor_model = model;
  config.max_concurrent_tasks = concurrency;
  config.weekly_token_budget = budget;
  write_donor_config_file(config, path);

  // Comes after the write, so a write that throws is not announced as saved.
  dialogue.say(
      fmt::format("\n{}  Setup complete. Config saved to ~/.zembric/config.toml\n{}"
                  "  model          : {}\n  max_concurrent : {}\n",
                  kEquals, kDashes, model, concurrency));
  dialogue.say(budget ? fmt::format("  weekly_budget  : {} tokens\n", *budget)
                      : std::string("  weekly_budget  : unlimited\n"));
  dialogue.say(fmt::format("{}\nStarting donor daemon...\n\n", kEquals));
}

}  // namespace

// The first entry is what an empty answer picks, and for both providers it is the same id as the
// default_model in provider_of. Keep the two in step.
std::vector<ModelEntry> builtin_models(bool gemini) {
  if (gemini) {
    return {{"gemini-2.5-flash", "Gemini 2.5 Flash"}, {"gemini-2.5-pro", "Gemini 2.5 Pro"}};
  }
  return {{"claude-sonnet-4-6", "Claude Sonnet 4.6"},
          {"claude-opus-4-8", "Claude Opus 4.8"},
          {"claude-haiku-4-5", "Claude Haiku 4.5"}};
}

std::vector<ModelEntry> public_models_from_json(std::string_view body, std::string_view filter) {
  std::vector<ModelEntry> entries;
  // The strings can be moved out because the parsed list is a temporary that belongs to this loop
  // and lives until it ends.
  for (auto& model : json::read_text<std::vector<ApiModel>>(body)) {
    if (util::equals_ignoring_ascii_case(model.provider, filter)) {
      entries.push_back({std::move(model.wireId), std::move(model.displayName)});
    }
  }
  return entries;
}

// An empty answer takes the first listed model, which may differ from provider_default when the
// list came from the server.
std::string wizard_model_choice(std::string_view answer, const std::vector<ModelEntry>& models,
                                std::string_view provider_default) {
  if (answer.empty()) {
    return models.empty() ? std::string(provider_default) : models.front().id;
  }
  if (const auto number = unsigned_answer(answer, std::numeric_limits<std::uint64_t>::max())) {
    // Both "0" and "1" mean the first model, and the test keeps 0 - 1 from wrapping round. With
    // three models, "3" gives index 2, while "4" gives index 3, which is out of range and selects
    // the provider's default.
    const std::uint64_t index = *number == 0 ? 0 : *number - 1;
    if (index < models.size()) return models[index].id;
    return std::string(provider_default);
  }
  // Text that does not parse as a number is taken as a model name, exactly as typed.
  return std::string(answer);
}

// "7" gives 7, "0" is raised to 1 and "200" is lowered to 10. An answer that is not a number, or
// is above 255 like "300", gives 2, the default shown in the prompt.
std::uint8_t wizard_concurrency(std::string_view answer) {
  const auto number = unsigned_answer(answer, 255);
  if (!number) return 2;
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*number, 1, 10));
}

std::optional<std::uint64_t> wizard_budget(std::string_view answer) {
  const auto thousands = unsigned_answer(answer, std::numeric_limits<std::uint64_t>::max());
  // A budget whose token count would not fit is no budget rather than a
  // wrapped, much smaller one.
  if (!thousands || *thousands > std::numeric_limits<std::uint64_t>::max() / 1000) {
    return std::nullopt;
  }
  return *thousands * 1000;
}

SetupSeams default_setup_seams() {
  // One reader serves all the reads. Each blocking read holds its own share, so the reader stays
  // alive until that read returns.
  auto lines = std::make_shared<platform::FdLines>(STDIN_FILENO);
  SetupSeams seams;
  seams.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Prompts end without a newline, so unflushed text could stay in the buffer while the daemon
    // waits for the answer.
    std::fflush(stdout);
  };
  // The capture of this coroutine lambda lives in the lambda object and not in the coroutine
  // frame, so the seams must outlive a read in progress.
  seams.read_line = [lines]() -> async::Task<std::string> {
    auto line = co_await async::run_blocking([lines] { return lines->next_line(); });
    // When there is no line to return, the answer is empty and the prompt takes its default.
    co_return line.value_or(std::string());
  };
  seams.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  seams.detect_installed_tools = [] { return account::detect_installed_model_clis(); };
  seams.locate_tool = [](std::string_view tool) { return platform::locate_cli_binary(tool); };
  seams.public_models = fetch_public_models;
  seams.path_variable = []() -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    // A PATH that is not valid UTF-8 is reported like a missing one, and the dialogue then prints
    // "(unset)".
    if (!path || !util::is_valid_utf8(path)) return std::nullopt;
    return std::string(path);
  };
  return seams;
}

async::Task<void> run_donor_setup_wizard(core::DaemonConfig& config, SetupSeams seams) {
  const auto path =
      util::with_context("resolving config path", [] { return core::config_file_path(); });
  // It exists when its metadata can be read, as a first start's check sees it.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  const bool exists = !error && status.type() != std::filesystem::file_type::not_found;
  // Detected before the branches because both need it: with a file it decides on the warning,
  // without one it decides between the dialogue and the silent write.
  const auto installed = seams.detect_installed_tools();
  if (exists) {
    if (installed.empty()) {
      ZLOG_WARN(kSetupLogTarget,
                "no supported AI CLI on PATH — install Claude Code or the Gemini CLI (npm install "
                "-g @google/gemini-cli) to serve tasks.");
    }
    co_return;
  }
  // The dialogue needs a terminal and is used only when no tool was found. Without a terminal the
  // file is written even if the list of tools is empty.
  if (!installed.empty() || !seams.stdin_is_terminal()) {
    write_first_run_donor_config(config, path, installed);
    co_return;
  }
  co_await run_dialogue(config, path, seams);
}

}  // namespace zembric::donor
