#include "daemon/daemon_commands.hpp"
#include "util/error.hpp"

namespace zembric::daemon {

async::Task<void> run_daemon_stop() {
  throw util::Error("`daemon stop` is not available in this build yet");
  co_return;
}

}  // namespace zembric::daemon
