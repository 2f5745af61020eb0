#pragma once
// Stand-ins of what the donor mode gives the runner: its shared state, the
// relay's outgoing channel, and a session key.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/session_key_sealer.hpp"
#include "runner/task_outcome.hpp"
#include "runner/task_state.hpp"
#include "util/error.hpp"

namespace zembric::runner::testing {

class MemoryTaskState final : public TaskStateStore {
 public:
  void store_base_bundle(const util::Uuid& id, protocol::ContextBundle bundle) override {
    std::scoped_lock lock(mutex_);
    bases[id] = std::move(bundle);
  }
  std::optional<protocol::ContextBundle> find_base_bundle(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    auto found = bases.find(id);
    if (found == bases.end()) return std::nullopt;
    return found->second;
  }
  void set_delegation_mcp_catalog(const util::Uuid& id,
                                  std::vector<protocol::McpServerEntry> catalog) override {
    std::scoped_lock lock(mutex_);
    mcp[id] = std::move(catalog);
  }
  void set_delegation_hook_catalog(const util::Uuid& id,
                                   std::vector<protocol::HookEntry> catalog) override {
    std::scoped_lock lock(mutex_);
    hooks[id] = std::move(catalog);
  }
  void release_delegation_mcp_state(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    mcp.erase(id);
  }
  void release_delegation_hooks(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    hooks.erase(id);
  }
  std::optional<std::string> lookup_cli_session(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    auto found = cli_sessions.find(id);
    if (found == cli_sessions.end()) return std::nullopt;
    return found->second;
  }
  void remember_cli_session(const util::Uuid& id, std::string cli) override {
    std::scoped_lock lock(mutex_);
    cli_sessions[id] = std::move(cli);
  }
  void forget_cli_session(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    cli_sessions.erase(id);
  }
  void end_task(const util::Uuid& id) override {
    std::scoped_lock lock(mutex_);
    ended.push_back(id);
  }

  std::map<util::Uuid, protocol::ContextBundle> bases;
  std::map<util::Uuid, std::vector<protocol::McpServerEntry>> mcp;
  std::map<util::Uuid, std::vector<protocol::HookEntry>> hooks;
  std::map<util::Uuid, std::string> cli_sessions;
  std::vector<util::Uuid> ended;

 private:
  std::mutex mutex_;
};

// Records every frame; `closed` makes every send fail as a gone connection.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(bool closed = false) : closed_(closed) {}
  async::Task<void> send(protocol::Frame frame) override {
    if (closed_) throw util::Error("relay send channel closed");
    std::scoped_lock lock(mutex_);
    frames_.push_back(std::move(frame));
    co_return;
  }
  std::vector<protocol::Frame> frames() const {
    std::scoped_lock lock(mutex_);
    return frames_;
  }

 private:
  bool closed_;
  mutable std::mutex mutex_;
  std::vector<protocol::Frame> frames_;
};

inline std::shared_ptr<protocol::SessionKeySealer> test_session() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return std::make_shared<protocol::SessionKeySealer>(
      core::SessionKeyBytes(std::span<const std::uint8_t, 32>(key)));
}

}  // namespace zembric::runner::testing
