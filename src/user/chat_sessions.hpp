#pragma once
// The warm chat sessions of the user daemon, by the client's own session id.
// Every turn of one session runs on one delegation under one session key;
// every prompt is sealed under the session's own prompt key before it goes to
// the service. The key lives only here and is wiped with its entry.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_crypto.hpp"
#include "protocol/context_bundle.hpp"
#include "user/coin_cap.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct ChatSessionEntry {
  // The conversation so far, each answered turn's prompt and answer.
  std::vector<protocol::HistoryMessage> history;
  // The prompt of the turn in flight.
  std::optional<std::string> pending_prompt;
  util::Uuid chat_session_id;  // the service's id of the session
  util::Uuid delegation_id;    // carries every turn
  core::SessionKeyBytes prompt_key;
  // The shape of the context the user let go with this session's turns.
  std::optional<std::string> context_shape;
  // The budget the wallet's escrow holds for the session until it settles.
  std::uint64_t held_coins = 0;
};

// What a later turn needs of its session, the prompt sealed already.
struct ChatTurnStart {
  std::string prompt_sealed;  // base64url, no padding
  util::Uuid chat_session_id;
  util::Uuid delegation_id;
};

// A random 32-byte key; the scratch copy is wiped.
core::SessionKeyBytes make_prompt_key();
// The prompt sealed under `key`: nonce | secret box, base64url without
// padding.
std::string seal_prompt(const core::SessionKeyBytes& key, std::string_view prompt);

class ChatSessions {
 public:
  bool contains(const std::string& client_session_id) const;
  // Replaces an earlier entry under the same id.
  void put(const std::string& client_session_id, ChatSessionEntry entry);
  std::optional<ChatSessionEntry> take(const std::string& client_session_id);
  // Puts back an entry that take() removed, unless a newer session has been
  // opened under the id meanwhile: then the old one is dropped and false is
  // returned.
  bool restore(const std::string& client_session_id, ChatSessionEntry entry);

  // Seals `prompt` for a later turn; none when the session is gone.
  std::optional<ChatTurnStart> begin_turn(const std::string& client_session_id,
                                          std::string_view prompt) const;
  // Does nothing when the session is gone.
  void set_pending_prompt(const std::string& client_session_id, std::string prompt);

  // A turn's answer arrived for `delegation_id`: when an open session runs
  // on it, its pending prompt and the answer join the history (the answer
  // alone is not kept without its prompt). False when no open session runs
  // on the delegation.
  bool settle_turn(const util::Uuid& delegation_id, std::string_view answer, util::Timestamp at);
  // True when an open session runs on the delegation.
  bool carries(const util::Uuid& delegation_id) const;
  // What the open sessions other than `client_session_id` hold of the wallet.
  OpenChatHoldings held_by_others(const std::string& client_session_id) const;

  // Whether the user let context of this shape go with the session already,
  // and remembering that they did.
  bool context_let_go(const std::string& client_session_id, std::string_view shape) const;
  void let_context_go(const std::string& client_session_id, std::string shape);

  // A copy of the session's history; empty when the session is gone.
  std::vector<protocol::HistoryMessage> history(const std::string& client_session_id) const;
  // The same, or none when no open session has this id: what tells a chat
  // session's turn from any other submission with a session id.
  std::optional<std::vector<protocol::HistoryMessage>> find_history(
      const std::string& client_session_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ChatSessionEntry> sessions_;
};

}  // namespace zembric::user
