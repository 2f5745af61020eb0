#pragma once
// How a question for the person ended, for the client that showed it: the
// asker settles it once, whichever way its wait ends, and the client holding
// the question learns from it whether the person's answer is still wanted.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "ipc/results.hpp"

namespace zembric::user {

// What settled a question, as the client is told.
inline constexpr std::string_view kSettledByAnswer = "answered";
inline constexpr std::string_view kSettledByTimeOut = "timed_out";
inline constexpr std::string_view kSettledByTurnEnd = "turn_ended";

class QuestionFate {
 public:
  // The first settling counts; later ones change nothing.
  void settle(std::string decision, std::string_view settled_by);
  bool settled() const;
  // Returns once settled; cancellable.
  async::Task<ipc::QuestionOutcome> wait();

 private:
  mutable std::mutex mutex_;
  std::optional<ipc::QuestionOutcome> outcome_;
  async::Event done_;
};

// Settles the fate when its asker's wait ends without having done so (the
// asker was cancelled): its question went unanswered with the turn.
class SettleOnExit {
 public:
  SettleOnExit(std::shared_ptr<QuestionFate> fate, std::string decision)
      : fate_(std::move(fate)), decision_(std::move(decision)) {}
  ~SettleOnExit() { fate_->settle(decision_, kSettledByTurnEnd); }
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;

 private:
  std::shared_ptr<QuestionFate> fate_;
  std::string decision_;
};

}  // namespace zembric::user
