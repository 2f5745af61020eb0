#pragma once
// The sending end of whichever relay connection is up now. Work that may
// outlive the connection it started on (a task's result and receipt) looks
// the connection up when it sends, so its frames go out on the connection
// that is up then instead of into the queue of one that has ended.

#include <chrono>
#include <mutex>
#include <optional>

#include "async/clock.hpp"
#include "async/notifier.hpp"
#include "async/runtime.hpp"
#include "relay/relay_client.hpp"

namespace zembric::relay {

class CurrentRelaySender {
 public:
  // Publishes a connection's sending end (the one published before goes).
  void set(RelaySender sender);
  // Between connections: none is up.
  void clear();
  std::optional<RelaySender> get() const;

  // Sends `frame` on the connection that is up now. When none is, or the
  // one it tried ended before taking the frame, it waits for the next one
  // until `deadline`; then fails with "relay send channel closed".
  async::Task<void> send_when_connected(Frame frame, const async::Clock& clock,
                                        async::Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::optional<RelaySender> sender_;
  async::Notifier published_;
};

}  // namespace zembric::relay
