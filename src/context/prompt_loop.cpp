#include "context/prompt_loop.hpp"

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

std::string choices_line(const PromptKind& kind) {
  std::string line = "  options:";
  for (std::size_t i = 0; i < kind.decisions.size(); ++i) {
    line += fmt::format("{}[{}] {}", i == 0 ? " " : "  ", i + 1, kind.decisions[i]);
  }
  return line + "\n";
}

std::string decision_for(const PromptKind& kind, Console& console, const std::string& answer) {
  for (std::size_t i = 0; i < kind.decisions.size(); ++i) {
    if (answer == std::to_string(i + 1) || answer == kind.decisions[i]) {
      return std::string(kind.decisions[i]);
    }
  }
  console.out << fmt::format("(unknown choice '{}'; defaulting to {})\n", answer,
                             kind.default_decision);
  return std::string(kind.default_decision);
}

std::string refusal_text(const ipc::RemoteRefusal& refusal) {
  return refusal.message.value_or("unknown error");
}

}  // namespace

async::Task<void> run_prompt_loop(PromptKind kind, bool once, std::string socket_path,
                                  std::shared_ptr<Console> console) {
  const auto mode = ipc::ServingMode::user;
  const auto question = fmt::format("  choice (1-{}): ", kind.decisions.size());
  for (;;) {
    const auto polled = co_await kind.next_pending(socket_path, mode, nlohmann::json::object(), {});
    if (polled.error) {
      throw util::Error(
          fmt::format("{} failed: {}", kind.next_pending_name, refusal_text(*polled.error)));
    }
    if (!polled.result || !polled.result->is_object()) continue;
    const auto found = polled.result->find("prompt");
    if (found == polled.result->end() || found->is_null()) continue;
    const auto& prompt = *found;
    if (!prompt.is_object() || !prompt.contains(kind.id_key) || !prompt[kind.id_key].is_string()) {
      throw util::Error(fmt::format("response missing {}", kind.id_key));
    }
    const auto id = prompt[kind.id_key].get<std::string>();
    const auto panel = kind.panel(prompt) + choices_line(kind);

    const auto answer = co_await async::run_blocking([console, panel, question] {
      console->out << panel;
      return ask_line(*console, question);
    });
    if (!answer) {
      console->out << "(stdin closed; exiting)\n";
      console->out.flush();
      co_return;
    }
    const auto decision = decision_for(kind, *console, *answer);

    const auto responded = co_await kind.respond(
        socket_path, mode, nlohmann::json{{kind.id_key, id}, {"decision", decision}}, {});
    if (responded.error) {
      console->out << fmt::format("  ! respond failed: {}\n", refusal_text(*responded.error));
    } else {
      console->out << fmt::format("  -> {} sent\n", decision);
    }
    console->out.flush();
    if (once) co_return;
  }
}

std::string text_or_unknown(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "?";
}

}  // namespace zembric::context
