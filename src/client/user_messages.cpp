/*
 * Builds the text a console client shows: explanations of failed or unfinished tasks, the chat's
 * banner, help and model list, and the settlement of a session. The describe functions each return
 * one message, the functions ending in _lines return finished lines, and the print functions pass
 * such lines through print_lines to print_prompt. Nothing here changes shared state, so no order
 * of calls is needed. Failure codes, reasons and submission errors come from outside and lose
 * their terminal controls before they are shown.
 */
#include "client/user_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "client/console_output.hpp"
#include "console/console_style.hpp"
#include "console/console_text.hpp"
#include "util/utf8.hpp"

namespace zembric::client {
namespace {

using console::ACCENT_TEAL;
using console::HIGHLIGHT_AMBER;
using console::MUTED_SLATE;
using console::paint_styled;

std::string slate(std::string_view text) {
  return paint_styled(text, MUTED_SLATE, false);
}

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr and owns nothing.
struct FailureAdvice {
  std::string_view code;
  std::string_view message;
};

// Texts shared by several codes stand apart from the table: a change here changes the advice for
// each code that uses it.
constexpr std::string_view kTimedOut =
    "The task timed out before finishing. Retry, or raise --timeout for long tasks.";
constexpr std::string_view kTunnel =
    "The encrypted tunnel dropped. Check your connection and retry.";
constexpr std::string_view kQuota =
    "The donor ran out of model quota. Retry to get matched with another donor.";

// The size is written out and must follow the entries. One too small does not compile; one too
// large leaves entries with an empty code, which an empty code from the service would then match.
constexpr std::array<FailureAdvice, 10> kFailureAdvice{{
    {"TIMEOUT", kTimedOut},
    {"USER_OFFLINE_TIMEOUT", kTimedOut},
    {"TUNNEL_LOST", kTunnel},
    {"HANDSHAKE_FAILED", kTunnel},
    {"TUNNEL_PROTOCOL_ERROR", kTunnel},
    {"DONOR_EXHAUSTED", kQuota},
    {"MODEL_QUOTA_EXHAUSTED", kQuota},
    {"NO_DONOR_AVAILABLE",
     "No donor is online for this model right now. Try again in a minute, or pick another model "
     "(--model, or /model in chat)."},
    {"DONOR_DISCONNECTED",
     "The donor went offline mid-task. Unfinished work is not charged - just send it again."},
    {"MAX_COINS_EXCEEDED",
     "This task would cost more than your coin cap. Raise --max-coins and retry."},
}};

// A figure of the settlement: an integer that fits a signed 64-bit value.
std::optional<std::int64_t> whole_figure(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Tested first because the JSON library also counts unsigned numbers as integers:
  // 9223372036854775808, one above the signed maximum, would otherwise turn negative in the
  // conversion below.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  // Strings, null and floating-point numbers give no figure, so 12.0 is left out and not rounded.
  return std::nullopt;
}

}  // namespace

std::string model_display_text(std::string_view model) {
  if (model == kPlatformChoice) return "platform's choice (cheapest available donor)";
  return std::string(model);
}

// A code from the table gets its advice and the service's reason is dropped; the reason is shown
// only for a code the table lacks.
std::string describe_task_failure(std::string_view raw_code, std::string_view raw_reason) {
  // Code and reason come from the service: nothing in them may steer the
  // terminal.
  const auto code = console::strip_terminal_controls(raw_code);
  for (const auto& advice : kFailureAdvice) {
    // The raw code is compared, exactly and with regard to case: "timeout" does not match
    // "TIMEOUT" and falls through to the reason.
    if (advice.code == raw_code) return fmt::format("task failed [{}]: {}", code, advice.message);
  }
  // Without a reason the colon goes too, leaving for example "task failed [SOME_CODE]".
  if (raw_reason.empty()) return fmt::format("task failed [{}]", code);
  return fmt::format("task failed [{}]: {}", code, console::strip_terminal_controls(raw_reason));
}

std::string describe_unfinished_task(std::string_view delegation_id, std::uint64_t timeout_secs,
                                     std::string_view phase, std::uint64_t cap) {
  std::string where;
  // The phase only selects a sentence and is never printed itself; an empty or unknown one ends in
  // the neutral wording, which claims nothing about a donor.
  if (phase == "running") {
    where = "The task is still running on the donor";
  } else if (phase == "connecting") {
    where = "A donor took the task, and the encrypted tunnel to it was still being opened";
  } else if (phase == "matching") {
    where = "No donor has taken the task yet: it still waits for one";
  } else {
    where = "The task has not ended";
  }
  return fmt::format(
      "Delegation {} did not complete within {}s.\n{}. Until it ends it holds up to {} of your "
      "coins (`zembric-daemon wallet balance` shows them held), and it is charged if a donor "
      "finishes it; its answer will not be shown here.\nTo wait longer for a task, send it with "
      "a higher --timeout value.",
      delegation_id, timeout_secs, where, cap);
}

// The checks run from the most specific to the least: the daemon's own wallet sentence, lack of
// coins, an expired session, then the message as it came.
std::string describe_submission_error(std::string_view message) {
  // The daemon read the wallet and says itself what the task lacks.
  constexpr std::string_view kWalletShort = "Not enough coins for this task";
  // Whatever stands before the phrase is dropped: "call failed: Not enough coins for this task: 50
  // needed" is shown from "Not" on. It is searched in the message as written, so its case must
  // match.
  if (const auto at = message.find(kWalletShort); at != std::string_view::npos) {
    return console::strip_terminal_controls(message.substr(at));
  }
  // The words looked for are ASCII, so ASCII case folding finds them; it also
  // keeps the refusal readable on a machine without the Unicode library.
  const std::string lower = util::ascii_lower(message);
  // The pieces must be given in lower case, since the text they are looked up in has been folded.
  const auto has = [&](std::string_view piece) { return lower.find(piece) != std::string::npos; };
  // A status code counts only as a number of its own: the message names the
  // address it failed on, and a port such as 40153 is not a refusal.
  const auto has_status = [&](std::string_view status) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A rejected hit does not end the search. In "port 40153: status 401" the first "401" is
    // followed by a 5 and is passed over; the second ends the text, so it has no digit after it
    // and counts.
    for (auto at = lower.find(status); at != std::string::npos; at = lower.find(status, at + 1)) {
      const auto end = at + status.size();
      const bool digit_before = at > 0 && is_digit(lower[at - 1]);
      const bool digit_after = end < lower.size() && is_digit(lower[end]);
      if (!digit_before && !digit_after) return true;
    }
    return false;
  };
  // Comes before the session check, so a message that holds both 402 and 401 is told as a lack of
  // coins.
  if (has("insufficient") || has_status("402")) {
    return "Not enough coins for this task. Top up your wallet on the Zembric dashboard, or lower "
           "the cap with --max-coins.";
  }
  if (has_status("401") || has("unauthorized") || has("login")) {
    return "Your session has expired. Run: zembric login";
  }
  // Uses the message itself, not the folded copy, so names and paths in it keep their case.
  return "task submission failed: " + console::strip_terminal_controls(message);
}

std::vector<std::string> chat_banner_lines(std::string_view model, std::uint64_t coins_per_turn,
                                           bool warm_session) {
  using console::PanelBlank;
  using console::PanelField;
  using console::PanelText;
  // The panel stands between two empty lines, this one and the one added after it.
  std::vector<std::string> lines{""};
  const auto panel = console::render_panel(
      "Zembric chat",
      {PanelField{"model", paint_styled(model_display_text(model), ACCENT_TEAL, false)},
       PanelField{"cap", paint_styled(fmt::format("{} coins/turn", coins_per_turn), HIGHLIGHT_AMBER,
                                      false)},
       PanelField{"mode",
                  slate(warm_session ? "context carries across turns; one escrow, settled on /exit"
                                     : "per-turn (each message billed on its own)")},
       PanelBlank{},
       PanelText{slate("Type a message and press Enter. /help for commands, /exit to leave.")}});
  lines.insert(lines.end(), panel.begin(), panel.end());
  lines.emplace_back();
  return lines;
}

std::vector<std::string> chat_help_lines() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCommands{{
      {"/help", "show this help (alias: /?)"},
      {"/model [name]", "pick a model interactively, or switch by name (starts a fresh session)"},
      {"/models", "list supported models"},
      {"/balance", "show your coin balance (alias: /coins)"},
      {"/new", "start a fresh session, clears the warm context (alias: /clear)"},
      {"/allow [...]", "show, or grant/revoke, files the agent may access"},
      {"/context <sub>", "share your MCP servers + agents: push|pull|catalog|probe"},
      {"/exit", "end the session and settle (aliases: /quit, exit, quit, Ctrl-D)"},
  }};
  std::vector<std::string> lines{paint_styled("Commands", ACCENT_TEAL, false)};
  for (const auto& [command, description] : kCommands) {
    // The command is padded before it is painted, so what the styling adds does not count towards
    // the width. 14 is the length of "/context <sub>", the longest entry; a longer one would not
    // be cut but would push its description out of the column.
    lines.push_back("  " + paint_styled(fmt::format("{:<14}", command), ACCENT_TEAL, false) + "  " +
                    slate(description));
  }
  for (const std::string_view line : {
           "  /allow sub-commands:",
           "    /allow                list what's allowed",
           "    /allow add <path>     grant read/edit access",
           "    /allow read <path>    grant read access only",
           "    /allow bash <text>    grant shell commands (e.g. mvn)",
           "    /allow remove <val>   revoke a path or shell pattern",
           "Anything else is sent to the model as a message.",
           "(The folder you launched chat from is allowed automatically, unless it is your",
           "home folder or a folder above it: share folders there with /allow add.)",
       }) {
    lines.push_back(slate(line));
  }
  return lines;
}

// The list is fixed in the code and asks no service, so it cannot tell which models have a donor
// online; its heading says that one is needed.
std::vector<std::string> supported_models_lines() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kModels{{
      {"claude-haiku-4-5", "fast, low cost"},
      {"claude-sonnet-4-6", "balanced (default)"},
      {"claude-opus-4-8", "most capable"},
      {"gemini-2.5-flash", "fast multimodal"},
      {"gemini-2.5-pro", "strong reasoning"},
  }};
  std::vector<std::string> lines{
      slate("Supported models (must be served by an online donor right now):")};
  for (const auto& [id, description] : kModels) {
    // 17 is the length of "claude-sonnet-4-6", the longest id, so the descriptions line up.
    lines.push_back("  " + paint_styled(fmt::format("{:<17}", id), ACCENT_TEAL, false) + "  " +
                    slate(description));
  }
  return lines;
}

// With 30 charged, a budget of 100, 40 percent saved and a reference of 50, the lines read
// "Session settled: 30 coins charged, 70 refunded" and "saved 40% vs direct API (direct API price:
// about 50 coins)". Anything but an object gives no lines.
std::vector<std::string> session_settlement_lines(const nlohmann::json& settlement) {
  std::vector<std::string> lines;
  if (!settlement.is_object()) return lines;
  const auto charged = whole_figure(settlement, "actual_coins_charged");
  const auto budget = whole_figure(settlement, "session_coin_budget");
  const auto saved = whole_figure(settlement, "saved_percent");
  const auto reference = whole_figure(settlement, "market_reference_coins");
  // A charge of 0 is still reported; only a missing or unusable figure leaves the line out. The
  // savings line below does not depend on it.
  if (charged) {
    // Stays empty without a budget or when nothing is left of it: a budget of 20 and a charge of
    // 30 give -10, which is not shown as a refund.
    std::string refund;
    std::int64_t refunded = 0;
    // Figures come from the service: a budget and a charge far apart must
    // not wrap into a bogus refund.
    if (budget && !__builtin_sub_overflow(*budget, *charged, &refunded) && refunded > 0) {
      refund = fmt::format(", {} refunded", refunded);
    }
    lines.push_back(
        slate("Session settled:") + " " +
        paint_styled(fmt::format("{} coins charged", *charged), HIGHLIGHT_AMBER, false) +
        slate(refund));
  }
  // Zero or negative savings are not mentioned, and the reference price then goes unshown as well.
  if (saved && *saved > 0) {
    std::string tail;
    if (reference && *reference > 0) {
      tail = fmt::format(" (direct API price: about {} coins)", *reference);
    }
    lines.push_back(
        paint_styled(fmt::format("saved {}% vs direct API", *saved), HIGHLIGHT_AMBER, false) +
        slate(tail));
  }
  return lines;
}

// Joins the lines into one text, each with its line end, so that a block goes out in a single
// print_prompt call.
void print_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  print_prompt(text);
}

void print_chat_banner(std::string_view model, std::uint64_t coins_per_turn, bool warm_session) {
  print_lines(chat_banner_lines(model, coins_per_turn, warm_session));
}

void print_chat_help() {
  print_lines(chat_help_lines());
}

void print_supported_models() {
  print_lines(supported_models_lines());
}

// A settlement without usable figures yields no lines, and print_prompt then gets an empty text.
void print_session_settlement(const nlohmann::json& settlement) {
  print_lines(session_settlement_lines(settlement));
}

}  // namespace zembric::client
