#include "user/running_commands.hpp"

#include <algorithm>

namespace zembric::user {

struct RunningCommands::Call {
  util::Uuid delegation_id;
  util::Uuid call_id;
  async::Event ended;
  // Guarded by the table's mutex.
  std::string why;
  std::optional<Shown> shown;
};

RunningCommands::Entry::~Entry() {
  if (table_ && call_) table_->leave(call_);
}

RunningCommands::Entry& RunningCommands::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (table_ && call_) table_->leave(call_);
    table_ = std::move(other.table_);
    call_ = std::move(other.call_);
  }
  return *this;
}

void RunningCommands::Entry::started(std::string command, TimePoint at) const {
  if (!table_ || !call_) return;
  std::scoped_lock lock(table_->mutex_);
  call_->shown = Shown{std::move(command), at};
}

async::Task<void> RunningCommands::Entry::ended() const {
  if (!call_) {
    async::Event never;
    co_await never.wait();
  }
  co_await call_->ended.wait();
}

std::string RunningCommands::Entry::why() const {
  if (!table_ || !call_) return {};
  std::scoped_lock lock(table_->mutex_);
  return call_->why;
}

RunningCommands::Entry RunningCommands::enter(const std::shared_ptr<RunningCommands>& table,
                                              util::Uuid delegation_id, util::Uuid call_id) {
  auto call = std::make_shared<Call>();
  call->delegation_id = delegation_id;
  call->call_id = call_id;
  {
    std::scoped_lock lock(table->mutex_);
    table->calls_.emplace(delegation_id, call);
  }
  return Entry(table, std::move(call));
}

bool RunningCommands::end(const util::Uuid& delegation_id, const util::Uuid& call_id,
                          const std::string& why) {
  std::shared_ptr<Call> found;
  {
    std::scoped_lock lock(mutex_);
    const auto [first, last] = calls_.equal_range(delegation_id);
    for (auto it = first; it != last; ++it) {
      if (it->second->call_id != call_id) continue;
      found = it->second;
      if (found->why.empty()) found->why = why;
      break;
    }
  }
  if (!found) return false;
  found->ended.set();
  return true;
}

std::size_t RunningCommands::end_all(const util::Uuid& delegation_id, const std::string& why) {
  std::vector<std::shared_ptr<Call>> ended;
  {
    std::scoped_lock lock(mutex_);
    const auto [first, last] = calls_.equal_range(delegation_id);
    for (auto it = first; it != last; ++it) {
      if (it->second->why.empty()) it->second->why = why;
      ended.push_back(it->second);
    }
  }
  for (const auto& call : ended) call->ended.set();
  return ended.size();
}

std::vector<RunningCommands::Shown> RunningCommands::shown(const util::Uuid& delegation_id) const {
  std::vector<Shown> running;
  {
    std::scoped_lock lock(mutex_);
    const auto [first, last] = calls_.equal_range(delegation_id);
    for (auto it = first; it != last; ++it) {
      if (it->second->shown) running.push_back(*it->second->shown);
    }
  }
  std::stable_sort(running.begin(), running.end(),
                   [](const Shown& a, const Shown& b) { return a.started < b.started; });
  return running;
}

void RunningCommands::leave(const std::shared_ptr<Call>& call) {
  std::scoped_lock lock(mutex_);
  const auto [first, last] = calls_.equal_range(call->delegation_id);
  for (auto it = first; it != last; ++it) {
    if (it->second == call) {
      calls_.erase(it);
      return;
    }
  }
}

}  // namespace zembric::user
