#pragma once
// The console loop of the prompt commands (`permission prompt`, `context
// prompt`): each question the running user daemon holds is fetched with the
// daemon's long poll, shown with its numbered choices, and the typed choice
// sent back. The daemon's answers are read as they came, so a sparse question
// still shows, with "?" for what it lacks.

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"
#include "ipc/call.hpp"

namespace zembric::context {

// One call to the user daemon, as ipc::call_raw<Method> makes it.
using PromptCall = async::Task<ipc::RawAnswer> (*)(std::string socket_path, ipc::ServingMode mode,
                                                   nlohmann::json params, ipc::CallOptions options);

// What sets one prompt command apart from the other.
struct PromptKind {
  // The long poll for the next question, sent without parameters so that the
  // daemon's own wait applies, and its wire name for a failed poll.
  PromptCall next_pending;
  std::string_view next_pending_name;
  // Sends {id_key: id, "decision": decision}.
  PromptCall respond;
  // The text member naming the question, sent back with the decision.
  const char* id_key;
  // The panel's lines above its choices, for a question that is an object.
  std::string (*panel)(const nlohmann::json& question);
  // Typed as its number or its name; anything else is the default after a
  // notice.
  std::span<const std::string_view> decisions;
  std::string_view default_decision;
};

// Runs until end of input, or after the first answer when `once` is set.
// Fails with the IPC client's error, "{next_pending_name} failed: {}" or
// "response missing {id_key}", or when standard input cannot be read.
async::Task<void> run_prompt_loop(PromptKind kind, bool once, std::string socket_path,
                                  std::shared_ptr<Console> console);

// The text member `key` of `object`, or "?" when it is missing or not text.
std::string text_or_unknown(const nlohmann::json& object, const char* key);

}  // namespace zembric::context
