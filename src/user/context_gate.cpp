#include "user/context_gate.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "async/one_shot.hpp"
#include "context/context_counts.hpp"
#include "context/context_prefs.hpp"
#include "context/context_shape.hpp"
#include "json/vocabulary.hpp"
#include "log/log.hpp"
#include "user/log_target.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace {

// What the gate reads of the preferences, once per bundle.
struct ProjectView {
  std::string key;
  context::ContextStance stance = context::ContextStance::prompt;
  context::ContextFilters filters;
  bool approved = false;
};

// Only the folder's name and path would travel: there is nothing to ask
// about.
bool holds_nothing_to_ask_about(const protocol::ContextBundle& bundle) {
  const auto& text = bundle.system_instructions;
  return text.claude_md.empty() && text.user_global.empty() && text.agents_md.empty() &&
         text.gemini_md.empty() && bundle.conversation_history.empty() &&
         bundle.mcp_catalog.empty() && bundle.hook_catalog.empty() && bundle.skills.empty() &&
         bundle.slash_commands.empty() && bundle.agents.empty();
}

std::string_view decision_word(ContextDecision decision) {
  switch (decision) {
    case ContextDecision::approve:
      return "approve";
    case ContextDecision::approve_once:
      return "approve_once";
    case ContextDecision::reject:
      return "reject";
  }
  return "reject";
}

struct Decided {
  ContextDecision decision;
  std::string_view settled_by;
};

// The user's answer, or the default when none comes in time. A question a
// client has taken waits for its person, however long, or for that client's
// end, which answers no: consent nobody gave is not taken from silence. An
// entry that a client took just as the time ran out carries its answer still.
async::Task<Decided> wait_for_decision(UserDaemonState& state, util::Uuid confirm_id,
                                       async::OneShotReceiver<ContextDecision>& answer,
                                       ContextDecision fallback, const async::Clock& clock) {
  using namespace async::asio::experimental::awaitable_operators;
  const auto deadline = clock.now() + kContextConfirmWait;
  auto first = co_await (answer.receive() || clock.sleep_until(deadline));
  if (first.index() == 0) {
    if (const auto decision = std::get<0>(first)) co_return Decided{*decision, kSettledByAnswer};
  } else if (!state.pending_context_confirms.remove_untaken(confirm_id)) {
    if (const auto decision = co_await answer.receive()) {
      co_return Decided{*decision, kSettledByAnswer};
    }
  }
  state.pending_context_confirms.remove_all(confirm_id);
  co_return Decided{fallback, kSettledByTimeOut};
}

}  // namespace

async::Task<void> gate_context_bundle(UserDaemonState& state, util::Uuid delegation_id,
                                      std::filesystem::path project,
                                      protocol::ContextBundle& bundle, const async::Clock& clock) {
  using context::ContextStance;
  const auto shape = context::compute_shape_hash(bundle);
  const auto view = co_await async::run_blocking([project, shape] {
    const auto prefs = context::load_context_prefs();
    ProjectView seen;
    seen.key = context::project_key_for_path(project);
    seen.stance = context::effective_stance(prefs, seen.key);
    seen.filters = context::effective_filters(prefs, seen.key);
    seen.approved = context::is_shape_approved(prefs, seen.key, shape);
    return seen;
  });

  const bool ships_silently =
      (view.approved && view.stance != ContextStance::prompt) || holds_nothing_to_ask_about(bundle);
  if (!ships_silently) {
    const bool drift = view.stance == ContextStance::auto_approve;
    const auto stance_text = std::string(json::to_spelling(view.stance));
    ZLOG_INFO(kUserLogTarget, "context confirmation gating",
              {"delegation_id", delegation_id.to_string()}, {"project", view.key}, {"shape", shape},
              {"stance", stance_text}, {"drift", drift});
    // Nobody answers, or nobody can see the question: a strict project keeps
    // its context home; the others ship it this once without recording an
    // approval.
    const auto fallback = view.stance == ContextStance::strict ? ContextDecision::reject
                                                               : ContextDecision::approve_once;
    auto decision = fallback;
    // A question nobody can see would only hold the delegation for the
    // whole wait.
    if (state.context_confirm_watch.watched(clock.now(), kContextWatcherRecent)) {
      const auto confirm_id = util::Uuid::v4();
      auto [sender, receiver] = async::make_one_shot<ContextDecision>();
      PendingContextConfirmEntry entry{.project_key = view.key,
                                       .shape_hash = shape,
                                       .stance = stance_text,
                                       .counts = context::context_counts(bundle),
                                       .confirm_id = confirm_id,
                                       .delegation_id = delegation_id,
                                       .drift_from_previous = drift,
                                       .decision_sender = std::move(sender)};
      const auto fate = entry.fate;
      // Cancelled while it waits (the delegation went away), the gate leaves
      // no question behind: its bundle never goes.
      struct Withdraw {
        UserDaemonState& state;
        util::Uuid id;
        ~Withdraw() { state.pending_context_confirms.remove_all(id); }
      } withdraw{state, confirm_id};
      const SettleOnExit unanswered(fate, std::string(decision_word(ContextDecision::reject)));
      state.pending_context_confirms.append(std::move(entry));
      state.context_confirm_notify.notify_all();
      const auto decided = co_await wait_for_decision(state, confirm_id, receiver, fallback, clock);
      decision = decided.decision;
      fate->settle(std::string(decision_word(decision)), decided.settled_by);
    }
    if (decision == ContextDecision::reject) {
      throw util::Error(fmt::format(
          "context-bundle confirmation rejected for project '{}' (shape hash {}); delegation "
          "aborted",
          view.key, shape));
    }
    if (decision == ContextDecision::approve) {
      std::exception_ptr failure;
      try {
        co_await async::run_blocking([key = view.key, shape] {
          context::update_context_prefs([&](context::ContextPrefs& prefs) {
            context::record_shape_approval(prefs, key, shape);
          });
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        ZLOG_WARN(kUserLogTarget,
                  "persisting context-prefs approval failed \u2014 in-memory shipment still "
                  "proceeds, but the next delegation will re-prompt",
                  {"error", util::error_chain_text(failure)});
      }
    }
  }
  context::apply_context_filters(bundle, view.filters);
}

}  // namespace zembric::user
