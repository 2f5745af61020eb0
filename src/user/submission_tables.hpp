#pragma once
// What a submission leaves for the relay side: the stash that waits for the
// delegation's session key, and the working folder its tool calls run in.
// Each table has its own lock, held only for one insert, lookup or removal.
//
// The stash is handed over exactly once: the submission side stashes first
// and looks for the key after; the relay side stores the key first and takes
// the stash after. Whichever of the two takes the stash (take() removes it
// under the lock) builds and posts the envelope.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "user/pending_submission.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct DelegationToolContext {
  std::string cwd;
};

class ToolContexts {
 public:
  void set(const util::Uuid& id, DelegationToolContext context);
  std::optional<DelegationToolContext> get(const util::Uuid& id) const;
  void remove(const util::Uuid& id);

 private:
  mutable std::mutex mutex_;
  std::map<util::Uuid, DelegationToolContext> contexts_;
};

}  // namespace zembric::user
