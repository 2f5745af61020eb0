#include "client/context_question.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "client/console_output.hpp"
#include "console/console_style.hpp"
#include "console/console_text.hpp"
#include "context/context_counts.hpp"

namespace zembric::client {
namespace {

using console::ACCENT_TEAL;
using console::HIGHLIGHT_AMBER;
using console::MUTED_SLATE;
using console::paint_styled;

// What the bundle holds, in the daemon's order; parts it does not have are
// left out.
std::string contents_line(const nlohmann::json& counts) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kParts{{
      {"claude_md_bytes", "CLAUDE.md {} bytes"},
      {"user_global_bytes", "global instructions {} bytes"},
      {"agents_md_bytes", "AGENTS.md {} bytes"},
      {"history_messages", "{} history messages"},
      {"mcp_servers", "{} MCP servers"},
      {"mcp_tools_total", "{} MCP tools"},
      {"hooks", "{} hooks"},
      {"skills", "{} skills"},
      {"slash_commands", "{} slash commands"},
  }};
  std::string line;
  for (const auto& [key, format] : kParts) {
    if (key == "hooks") {
      // Only the hooks a donor's agent runs count; the others are named.
      if (auto hooks = context::hooks_count_text(counts); !hooks.empty()) {
        if (!line.empty()) line += ", ";
        line += hooks;
      }
      continue;
    }
    const auto found = counts.find(key);
    if (found == counts.end() || !found->is_number_unsigned()) continue;
    const auto count = found->get<std::uint64_t>();
    if (count == 0) continue;
    if (!line.empty()) line += ", ";
    line += fmt::format(fmt::runtime(format), count);
  }
  return line;
}

}  // namespace

async::Task<QuestionReply> ask_context_confirmation(const ChatEnvironment& environment,
                                                    const ContextConfirmation& confirmation) {
  print_note("");
  print_note(fmt::format(
      "{} {}{}",
      paint_styled("This turn would send your project's context from", HIGHLIGHT_AMBER, false),
      paint_styled(console::one_terminal_line(confirmation.project_key), ACCENT_TEAL, false),
      confirmation.drift_from_previous
          ? paint_styled(" (changed since you last approved it)", MUTED_SLATE, false)
          : std::string()));
  if (const auto contents = contents_line(confirmation.counts); !contents.empty()) {
    print_muted("  " + contents);
  }
  // Under the stance that asks, the question comes back with each new
  // session: its answers do not promise otherwise.
  const bool asks_each_session = confirmation.stance == "prompt";
  auto prompt =
      paint_styled(asks_each_session ? "Send it? [o]nce / [a]pprove this shape / [n]o: "
                                     : "Send it? [o]nce / [a]lways for this shape / [n]o: ",
                   MUTED_SLATE, false);
  print_prompt(prompt);
  co_return co_await take_answer(*environment.input,
                                 asks_each_session ? kAskingContextAnswers : kContextAnswers,
                                 [prompt] { return prompt; });
}

}  // namespace zembric::client
