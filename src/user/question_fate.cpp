#include "user/question_fate.hpp"

namespace zembric::user {

void QuestionFate::settle(std::string decision, std::string_view settled_by) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = ipc::QuestionOutcome{std::move(decision), std::string(settled_by)};
  }
  done_.set();
}

bool QuestionFate::settled() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

async::Task<ipc::QuestionOutcome> QuestionFate::wait() {
  // Set once and never reset: a wait after the settling returns at once.
  co_await done_.wait();
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

}  // namespace zembric::user
