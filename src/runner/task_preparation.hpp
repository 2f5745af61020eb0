#pragma once
// The first stage of running an assigned task: open its envelope, resolve the
// project context that came with it (a whole bundle, or a turn delta over the
// base bundle this donor keeps for the chat session) and put the fixed
// preambles in front of the prompt. The model and the model tool were chosen
// at admission (select_model). Nothing is written to disk here.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/context_bundle.hpp"
#include "protocol/envelope_sealer.hpp"
#include "protocol/task_payloads.hpp"
#include "runner/model_tool.hpp"
#include "runner/task_state.hpp"

namespace zembric::runner {

extern const std::string_view HOST_PRIVACY_PREAMBLE;
extern const std::string_view SECURITY_CONTEXT_PREAMBLE;
extern const std::string_view FILE_ACCESS_PREAMBLE;

struct ModelSelection {
  std::string model;
  ModelTool tool = ModelTool::claude;
};

// The assignment's model when `cli_binary` is exactly "claude" or "gemini",
// else the donor's; the named tool wins, otherwise a model beginning with
// "gemini" runs on gemini. Made once per task, at admission: the tokens are
// reserved on the model's tracker, and the run and the settlement use the
// same choice. `backend_kind` plays no part.
ModelSelection select_model(const protocol::TaskAssignment& assignment,
                            std::string_view donor_model);

// Preambles in front of the prompt: host privacy always; the security context
// when no session key (no relayed tools); file access with a key, for the
// tools that need it.
std::string assemble_prompt(std::string_view prompt, bool has_session_key, ModelTool tool);

struct PreparedTask {
  std::string prompt;
  std::optional<protocol::ContextBundle> context_bundle;
  std::string model;
  ModelTool tool = ModelTool::claude;
};

// `session` is null for a task without a session key; `state` may be null.
// Error texts are those of the envelope opening and of resolving a delta.
PreparedTask prepare_task(const protocol::TaskAssignment& assignment, const ModelSelection& choice,
                          const protocol::EnvelopeSealer* session, TaskStateStore* state);

}  // namespace zembric::runner
