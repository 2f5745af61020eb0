#pragma once
// The relayed calls of this daemon's delegations (tool calls and hook runs),
// each for as long as someone waits for its answer. A call is entered when
// it arrives and leaves when it has been answered; meanwhile it can be
// ended: when the donor stops waiting for it, and when its turn or chat
// ends. An ended command is killed whole, gives its edit folders back, and
// answers with what it printed and why it was ended; a hook still waiting
// for its folders on an ended call does not run.
//
// The person following a delegation sees which of its commands run, and for
// how long.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

class RunningCommands {
  struct Call;

 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One entered call; it leaves the table when this goes.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // The command has started, at `at`: from now on it is shown.
    void started(std::string command, TimePoint at) const;
    // Completes once nobody waits for the call's answer any longer;
    // cancellable. Never completes for an empty entry.
    async::Task<void> ended() const;
    // Why it was ended ("the donor stopped waiting for its answer"); empty
    // while it was not.
    std::string why() const;

   private:
    friend class RunningCommands;
    Entry(std::shared_ptr<RunningCommands> table, std::shared_ptr<Call> call)
        : table_(std::move(table)), call_(std::move(call)) {}

    std::shared_ptr<RunningCommands> table_;
    std::shared_ptr<Call> call_;
  };

  struct Shown {
    std::string command;
    TimePoint started;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  // Enters the call `call_id` of `delegation_id`.
  static Entry enter(const std::shared_ptr<RunningCommands>& table, util::Uuid delegation_id,
                     util::Uuid call_id);

  // Ends the call, saying `why`; false when no such call of the delegation
  // is entered (it was answered already).
  bool end(const util::Uuid& delegation_id, const util::Uuid& call_id, const std::string& why);
  // Ends every call of the delegation; how many there were.
  std::size_t end_all(const util::Uuid& delegation_id, const std::string& why);

  // The delegation's commands that have started and not been answered,
  // oldest first.
  std::vector<Shown> shown(const util::Uuid& delegation_id) const;

 private:
  void leave(const std::shared_ptr<Call>& call);

  mutable std::mutex mutex_;
  std::multimap<util::Uuid, std::shared_ptr<Call>> calls_;  // by delegation
};

}  // namespace zembric::user
