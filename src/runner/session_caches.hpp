#pragma once
// The two per-chat-session caches a donor keeps for the runner, bounded in
// size and time so a stream of sessions cannot grow the daemon without end:
// the base bundle a session's turn deltas apply to (least recently used out
// beyond kMaxBaseBundles, dropped after kBaseBundleExpiry unused), and the
// model tool's own session id (256 entries, stale after 1800 s unused). A
// turn delta whose base is gone is refused and the requester resends it.
// Thread-safe; every operation is one short step under the lock.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/context_bundle.hpp"
#include "util/uuid.hpp"

namespace zembric::runner {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t kMaxBaseBundles = 64;
inline constexpr std::chrono::hours kBaseBundleExpiry{2};
inline constexpr std::size_t kMaxCliSessions = 256;
inline constexpr std::chrono::seconds kCliSessionIdle{1800};

class BaseBundleCache {
 public:
  explicit BaseBundleCache(SteadyClock clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}
  void insert(const util::Uuid& session_id, protocol::ContextBundle bundle);
  std::optional<protocol::ContextBundle> find(const util::Uuid& session_id);
  std::size_t size() const;

 private:
  struct Entry {
    protocol::ContextBundle bundle;
    std::chrono::steady_clock::time_point last_use;
  };
  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::map<util::Uuid, Entry> entries_;
};

class CliSessionCache {
 public:
  explicit CliSessionCache(SteadyClock clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}
  std::optional<std::string> lookup(const util::Uuid& session_id);
  void remember(const util::Uuid& session_id, std::string cli_session_id);
  void forget(const util::Uuid& session_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::string cli_session_id;
    std::chrono::steady_clock::time_point last_use;
  };
  SteadyClock clock_;
  mutable std::mutex mutex_;
  std::map<util::Uuid, Entry> entries_;
};

}  // namespace zembric::runner
