#pragma once
// Everything this daemon keeps of one delegation it submitted, in one
// record: whether it is held (and so counted busy), its phase, the stash
// waiting for its session key, the handshake's pending pair and the key,
// its streamed output, its result or failure and the client waiting for
// it, the tool tables that bound its donor agent here, and the client
// session its turn deltas build on.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_reach/guard/command_guard.hpp"
#include "agent_reach/reach_memory.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "async/event.hpp"
#include "async/one_shot.hpp"
#include "core/session_crypto.hpp"
#include "mcp/stdio_client.hpp"
#include "protocol/catalog_entries.hpp"
#include "user/hook_run_memory.hpp"
#include "user/pending_submission.hpp"
#include "util/error.hpp"

namespace zembric::user {

// The local phase of a delegation; its word is what clients read.
enum class DelegationPhase { matching, connecting, running, done, failed };

// "matching", "connecting", "running", "done", "failed".
std::string_view phase_word(DelegationPhase phase);
std::optional<DelegationPhase> phase_named(std::string_view word);

struct DelegationResult {
  std::string result;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;
  friend bool operator==(const DelegationResult&, const DelegationResult&) = default;
};

// The end of a delegation that will bring no result, as the service reported
// it: `code` is its word for the end ("EXPIRED", "CANCELLED") or the failure
// code of a delegation it reported failed ("DONOR_DISCONNECTED").
class DelegationFailure : public util::Error {
 public:
  DelegationFailure(std::string code, std::string message)
      : util::Error(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// How a delegation came to its end for this daemon.
enum class DelegationEnd {
  answered,       // its result arrived and was opened
  unreadable,     // its result arrived and could not be opened
  failed,         // the service reported it failed
  ended,          // the service ended it without a result ("EXPIRED", "CANCELLED")
  not_sent,       // its task could not be sent to the donor
  turn_not_sent,  // a session's turn could not be sent; the session keeps the delegation
  closed,         // its chat session is over
};

// What a client waiting for the delegation hears: its result, or why none
// will come; nothing for an end that leaves the waiter alone.
using DelegationOutcome = std::variant<std::monostate, DelegationResult, std::exception_ptr>;

struct ShippedCatalog {
  std::set<std::string> mcp_servers;  // names as the catalog gave them
  std::vector<protocol::HookEntry> hooks;
  // How each stdio server among them starts: the very definition the catalog
  // was built from, so that a call reaches the server the user let travel
  // and not another one of its name.
  std::vector<mcp::LocalMcpServerSpec> stdio_servers;
};

// The user's grants of one tool of one MCP server, the tool the question
// named: every call of it in the delegation, or a number of single calls.
struct ToolGrant {
  bool session = false;
  std::uint32_t once = 0;
};

// One-shot: the first of result, failure or replacement wins. A waiter
// dropped unsent (replaced by a newer wait) ends its wait as closed.
struct DelegationWaiter {
  using Outcome = std::variant<DelegationResult, std::exception_ptr>;
  explicit DelegationWaiter(async::OneShotSender<Outcome> to) : sender(std::move(to)) {}
  void send(Outcome outcome) { sender.send(std::move(outcome)); }
  async::OneShotSender<Outcome> sender;
};

struct DelegationRecord {
  using Key = std::shared_ptr<const core::SessionKeyBytes>;

  bool held = false;  // submitted here and not over: counted busy
  // A one-shot task's cap, which the wallet holds for it while it is held
  // (a chat's delegation has none: its chat session counts its coins).
  std::uint64_t task_coins = 0;
  std::vector<std::shared_ptr<async::Event>> hold_waiters;
  std::optional<DelegationPhase> phase;
  std::optional<PendingSubmission> stash;
  std::optional<std::string> session_link;  // the client session of its turn deltas
  // The client its questions go to (see DelegationStore::set_asker).
  std::optional<std::string> asker_id;
  std::shared_ptr<core::X25519KeyPair> pending_pair;
  Key key;
  std::string output;
  bool finished = false;
  // Questions to the person on their way or open: while there are any, the
  // output past `shown_until` is kept back from the client.
  std::size_t questions_open = 0;
  std::size_t shown_until = 0;
  // Relay connections lost while its current turn was awaited: the client
  // following the turn tells the person when this grows.
  std::uint64_t relay_drops = 0;
  // What the person following the current turn must be told, oldest first.
  std::vector<std::string> notices;
  std::optional<DelegationResult> result;
  std::exception_ptr failure;
  std::shared_ptr<DelegationWaiter> waiter;
  // What bounds the donor agent's calls here.
  std::optional<std::string> cwd;
  std::optional<std::vector<agent_reach::AllowlistRule>> service_rules;
  std::optional<ShippedCatalog> catalog;
  // By the server's sanitised name, then the tool's name.
  std::map<std::pair<std::string, std::string>, ToolGrant> grants;
  HookRunMemory hook_runs;
  // What the put-back guard found in its edit folders, kept between its
  // relayed commands; it goes with the tool tables.
  std::shared_ptr<agent_reach::CommandGuardMemory> guard_memory;
  // The rules its calls were last judged by; it goes with the tool tables.
  std::shared_ptr<agent_reach::ReachMemory> reach_memory;
  // The notices said once for the whole chat, whichever turn said them; they
  // go with the tool tables.
  std::vector<std::string> told_in_chat;
  // Whether the agent and the person were told what its commands are kept
  // from of this daemon's environment: once in the chat.
  bool environment_told = false;

  // Nothing kept: the record can go.
  bool empty() const;
  void forget_tools();
};

}  // namespace zembric::user
