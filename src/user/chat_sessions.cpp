#include "user/chat_sessions.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/crypto_init.hpp"
#include "util/base64.hpp"

namespace zembric::user {

core::SessionKeyBytes make_prompt_key() {
  core::init_crypto_library();
  std::array<std::uint8_t, 32> scratch{};
  randombytes_buf(scratch.data(), scratch.size());
  core::SessionKeyBytes key{std::span<const std::uint8_t, 32>(scratch)};
  sodium_memzero(scratch.data(), scratch.size());
  return key;
}

std::string seal_prompt(const core::SessionKeyBytes& key, std::string_view prompt) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(prompt.data()),
                                            prompt.size());
  return util::encode_base64url(
      core::seal_envelope(std::span<const std::uint8_t, 32>(key.data(), 32), bytes));
}

bool ChatSessions::contains(const std::string& client_session_id) const {
  std::scoped_lock lock(mutex_);
  return sessions_.contains(client_session_id);
}

void ChatSessions::put(const std::string& client_session_id, ChatSessionEntry entry) {
  std::scoped_lock lock(mutex_);
  if (auto found = sessions_.find(client_session_id); found != sessions_.end()) {
    found->second = std::move(entry);
  } else {
    sessions_.emplace(client_session_id, std::move(entry));
  }
}

std::optional<ChatSessionEntry> ChatSessions::take(const std::string& client_session_id) {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found == sessions_.end()) return std::nullopt;
  auto entry = std::move(found->second);
  sessions_.erase(found);
  return entry;
}

bool ChatSessions::restore(const std::string& client_session_id, ChatSessionEntry entry) {
  std::scoped_lock lock(mutex_);
  return sessions_.try_emplace(client_session_id, std::move(entry)).second;
}

std::optional<ChatTurnStart> ChatSessions::begin_turn(const std::string& client_session_id,
                                                      std::string_view prompt) const {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found == sessions_.end()) return std::nullopt;
  const auto& entry = found->second;
  return ChatTurnStart{.prompt_sealed = seal_prompt(entry.prompt_key, prompt),
                       .chat_session_id = entry.chat_session_id,
                       .delegation_id = entry.delegation_id};
}

void ChatSessions::set_pending_prompt(const std::string& client_session_id, std::string prompt) {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found != sessions_.end()) found->second.pending_prompt = std::move(prompt);
}

bool ChatSessions::settle_turn(const util::Uuid& delegation_id, std::string_view answer,
                               util::Timestamp at) {
  std::scoped_lock lock(mutex_);
  const auto found = std::ranges::find_if(sessions_, [&](const auto& session) {
    return session.second.delegation_id == delegation_id;
  });
  if (found == sessions_.end()) return false;
  auto& entry = found->second;
  if (auto prompt = std::exchange(entry.pending_prompt, std::nullopt)) {
    entry.history.push_back(protocol::HistoryMessage{
        .role = "user", .content = std::move(*prompt), .tool_calls = std::nullopt, .ts = at});
    entry.history.push_back(protocol::HistoryMessage{
        .role = "assistant", .content = std::string(answer), .tool_calls = std::nullopt, .ts = at});
  }
  return true;
}

bool ChatSessions::carries(const util::Uuid& delegation_id) const {
  std::scoped_lock lock(mutex_);
  return std::ranges::any_of(sessions_, [&](const auto& session) {
    return session.second.delegation_id == delegation_id;
  });
}

OpenChatHoldings ChatSessions::held_by_others(const std::string& client_session_id) const {
  std::scoped_lock lock(mutex_);
  OpenChatHoldings held;
  for (const auto& [id, entry] : sessions_) {
    if (id == client_session_id || entry.held_coins == 0) continue;
    ++held.chats;
    held.coins += entry.held_coins;
  }
  return held;
}

bool ChatSessions::context_let_go(const std::string& client_session_id,
                                  std::string_view shape) const {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  return found != sessions_.end() && found->second.context_shape == shape;
}

void ChatSessions::let_context_go(const std::string& client_session_id, std::string shape) {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found != sessions_.end()) found->second.context_shape = std::move(shape);
}

std::vector<protocol::HistoryMessage> ChatSessions::history(
    const std::string& client_session_id) const {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found == sessions_.end()) return {};
  return found->second.history;
}

std::optional<std::vector<protocol::HistoryMessage>> ChatSessions::find_history(
    const std::string& client_session_id) const {
  std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(client_session_id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.history;
}

}  // namespace zembric::user
