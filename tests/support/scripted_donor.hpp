#pragma once
// A donor daemon's side of delegations on the relay, played by a test through
// the project's own relay client and crypto, as a streaming donor plays it:
// it answers the handshake, opens the envelope, accepts the task, streams the
// answer in sealed chunks and ends with the sealed result. What it does after
// accepting is the test's choice, and so is a relayed tool call before it
// answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "core/session_crypto.hpp"
#include "protocol/sealed_contents.hpp"

namespace zembric::test {

struct ScriptedDonor {
  enum class AfterAccept {
    answer,  // streams `chunks`, then the result
    silent,  // never answers
    leave,   // closes its relay connection
    // Holds no key for the task (as after a restart): reports it failed to
    // the service's REST endpoint, as a donor does with a result it cannot
    // seal.
    lost_key,
  };

  std::string relay_url{};
  // The service's REST base, for lost_key.
  std::string service_url{};
  std::string access_token = "donor-token";
  AfterAccept after_accept = AfterAccept::answer;
  // The streamed pieces, then the result's text.
  std::vector<std::string> chunks{"partial "};
  std::string answer = "final answer";
  std::int32_t exit_code = 0;
  std::uint64_t prompt_tokens = 1500;
  std::uint64_t completion_tokens = 700;
  // A call the donor's agent makes on the user's machine once it has
  // accepted, before it answers; its answer is kept in `tool_result`.
  std::optional<protocol::ToolCallEnvelope> tool_call{};
  // When set, its agent asks the user for this permission after accepting,
  // and answers once the grant came, its text ending " [decision]".
  std::optional<protocol::PermissionRequestEnvelope> permission_request{};
  // Streamed right after the permission request, while the user is asked.
  std::vector<std::string> chunks_while_asking{};
  // Calls its agent makes on the user's machine, in order, once the grant
  // came and before it answers; their answers are kept in `results_after_grant`.
  std::vector<protocol::ToolCallEnvelope> calls_after_grant{};

  // What the donor saw of the last task.
  std::optional<core::SessionKeyBytes> key{};
  std::optional<protocol::TaskEnvelope> envelope{};
  std::optional<protocol::ToolResultEnvelope> tool_result{};
  std::optional<protocol::PermissionGrantEnvelope> grant{};
  std::vector<protocol::ToolResultEnvelope> results_after_grant{};

  // Awaited once it has accepted a task, before it streams its answer.
  std::function<async::Task<void>()> before_answer{};

  // Serves until the relay link ends, or until it leaves.
  async::Task<void> run();
};

}  // namespace zembric::test
