#pragma once
// Relayed commands that can write the same folder take turns. The put-back
// guard copies the files that define commands before a command starts and
// puts back what differs once it has ended; a second command started
// meanwhile in the same folder would copy the first one's changes and put
// them back after the first one's own put-back. So a command waits until no
// running command can write a folder that holds, or lies in, one of its own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/reach.hpp"
#include "async/event.hpp"
#include "async/runtime.hpp"

namespace zembric::user {

class EditFolderTurns {
  struct State;

 public:
  EditFolderTurns();

  // Holds its folders until it is destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept;
    Turn& operator=(Turn&&) noexcept;
    ~Turn();

   private:
    friend class EditFolderTurns;
    Turn(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void release();

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Waits for the turn of a command that can write `folders` (resolved
  // here); cancellable. No folders: at once.
  async::Task<Turn> take(std::vector<std::filesystem::path> folders);

 private:
  std::shared_ptr<State> state_;
};

// The turn a run of `kind` takes of `reach`'s edit folders, when its row
// says it takes one and there are `turns` to take it from; at once otherwise.
// A hook and a server start wait as a command does: a snapshot or a read
// taken while a command runs would hold what it planted.
async::Task<EditFolderTurns::Turn> take_turn(std::shared_ptr<EditFolderTurns> turns,
                                             const agent_reach::AgentReach& reach,
                                             agent_reach::RunKind kind);

}  // namespace zembric::user
