#pragma once
// What the relay side and the IPC side of the user daemon share. One instance
// lives for the whole process behind a shared pointer; every field that
// several tasks touch has its own lock, held only for one copy, insert or
// removal and never across a wait, so plain mutexes serve.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_reach/edit_folder_turns.hpp"
#include "async/event.hpp"
#include "async/notifier.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "user/chat_sessions.hpp"
#include "user/delegation_store.hpp"
#include "user/delegation_tool_tables.hpp"
#include "user/envelope_inputs.hpp"
#include "user/pending_prompts.hpp"
#include "user/running_commands.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

using Clock = std::chrono::steady_clock;

// The one-shot shutdown signal: the first fire() wins, later ones fail; a
// closed signal (its sending side gone) ends the wait as a fired one does.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(async::asio::any_io_executor executor) : channel_(executor, 1) {}

  // Takes the one request to shut down; false when it was taken before. The
  // requester fires the signal once its caller has been answered.
  bool take_request() { return !requested_.exchange(true); }
  // False when it had been fired already.
  bool fire();
  bool fired() const { return fired_.load(); }
  void close() { channel_.close(); }
  // Completes once fired or closed.
  async::Task<void> wait();

 private:
  std::atomic<bool> requested_{false};
  std::atomic<bool> fired_{false};
  async::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

struct UserDaemonState {
  UserDaemonState(std::string api_base_url, async::asio::any_io_executor executor,
                  std::function<Clock::time_point()> now = Clock::now);

  // The service's base URL, trailing "/" removed.
  const std::string api_base_url;
  const std::function<Clock::time_point()> now;

  std::string access_token() const;
  void set_access_token(std::string token);

  // Delegations in flight; never wraps below 0.
  std::atomic<std::uint32_t> active_delegations{0};
  void delegation_started() { active_delegations.fetch_add(1); }
  void delegation_ended();

  // The one way a delegation ends here: ends the commands it runs, sets its
  // phase, gives its count back once, forgets its key and tool tables, then
  // wakes a waiting client with `outcome`.
  //
  // While an open chat session carries the delegation, anything short of
  // the session's own end (`closed`) ends only the turn: the client hears
  // the outcome, and the delegation stays held, counted and keyed for the
  // next turn. Only the service's own end (`ended`) gives a chat's count back
  // at once, as the service runs nothing more of it; its key and tables wait
  // for the session's end. A closed session forgets everything, its kept
  // results, output and phase too; a one-shot delegation's result, output
  // and phase stay for the clients that come to read them.
  void end_delegation(const util::Uuid& id, DelegationEnd how, DelegationOutcome outcome = {});

  Clock::time_point last_activity() const;
  void touch_activity();

  // The word of the delegation's phase, kept in its record.
  std::optional<std::string> delegation_phase(const util::Uuid& id) const;
  void set_delegation_phase(const util::Uuid& id, DelegationPhase phase) {
    delegations.set_phase(id, phase);
  }
  // A phase by its word; an unknown word changes nothing.
  void set_delegation_phase(const util::Uuid& id, std::string_view word);

  // What holds the wallet's coins besides the chat `client_session_id` (none
  // for a one-shot): the other open chats and the one-shot tasks not over.
  OpenChatHoldings coins_held_elsewhere(const std::string& client_session_id) const;

  ShutdownSignal shutdown;
  DelegationStore delegations;
  DelegationToolTables tools{delegations};
  ChatSessions chat_sessions;
  // Its relayed commands, each ended when nobody waits for its answer.
  const std::shared_ptr<RunningCommands> running_commands = std::make_shared<RunningCommands>();
  // Whose turn it is among everything its delegations' agents cause to run
  // in the edit folders, the probe of a bundle's servers included.
  const std::shared_ptr<agent_reach::EditFolderTurns> edit_turns =
      std::make_shared<agent_reach::EditFolderTurns>();
  // Set once the chat sessions an earlier daemon left open have been ended
  // (at once when it left none): a first turn waits for it, so that the
  // coins they held are free for the new session.
  async::Event left_over_chats_ended;

  // Questions for the local user; a producer appends, then notifies.
  PendingQueue<PendingPermissionEntry> pending_permission_prompts;
  async::Notifier permission_prompt_notify;
  PendingQueue<PendingContextConfirmEntry> pending_context_confirms;
  async::Notifier context_confirm_notify;
  QueueWatch context_confirm_watch;
  // Work a frame starts and nobody waits for (the durable copy of a result)
  // belongs to the run loop's task group while the loop runs; without one it
  // is dropped unstarted.
  void set_background_tasks(async::TaskSpawner tasks);
  void spawn_background(async::Task<void> task);

  // The task-envelope builder's seams (set before the state is shared) and
  // what it keeps between builds.
  EnvelopeSources envelope_sources = default_envelope_sources(edit_turns);
  EnvelopeCaches envelope_caches;

 private:
  mutable std::mutex token_mutex_;
  std::string access_token_;
  mutable std::mutex activity_mutex_;
  Clock::time_point last_activity_;
  std::mutex background_mutex_;
  async::TaskSpawner background_;
};

}  // namespace zembric::user
