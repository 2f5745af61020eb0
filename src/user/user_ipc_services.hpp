#pragma once
// What the user daemon's IPC operations reach beyond the shared state: the
// access-token helper, the task-envelope builder of the relay side and the
// clock of the long polls. Tests swap these.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "user/delegation_store.hpp"
#include "user/open_chats.hpp"
#include "user/task_start.hpp"
#include "user/user_daemon_state.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct UserIpcServices {
  // get_access_token(api base URL).
  std::function<async::Task<std::string>(std::string)> access_token;
  // Without one, an envelope that only this side could send fails to build.
  TaskEnvelopeBuilder build_envelope;
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
  // Where the ids of the open chat sessions are kept for a later daemon.
  OpenChatFile open_chats = OpenChatFile::nowhere();
};

// The token store's helper, the envelope builder, the machine's clock and the
// record of open chat sessions in the product folder.
UserIpcServices default_user_ipc_services();

// The context every operation runs in.
struct UserIpcContext {
  std::shared_ptr<UserDaemonState> state;
  const UserIpcServices& services;
};

// A token for a call made for the user: a fresh one from the helper (kept in
// the state for the relay side), else the last one the daemon obtained.
// Fails with "daemon could not obtain a valid access token ({}) — run
// `zembric login`" carrying the helper's message when there is neither.
async::Task<std::string> daemon_access_token(const UserIpcContext& context);

}  // namespace zembric::user
