#pragma once
// The chat sessions the user daemon holds open at the service, by their ids
// alone (no key, no prompt), in "open-chat-sessions.json" in the product
// folder. An open session holds the user's coins in escrow until it is ended,
// and only the daemon process that opened it can end it for its client: one
// killed mid-chat would leave the escrow held for ever. So the next daemon
// ends the sessions the file still names when it starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "async/runtime.hpp"
#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct OpenChatSession {
  util::Uuid chat_session_id;  // the service's id, the end call's path
  util::Uuid delegation_id;
  friend bool operator==(const OpenChatSession&, const OpenChatSession&) = default;
};

constexpr auto describe_record(std::type_identity<OpenChatSession>) {
  using R = OpenChatSession;
  return json::record<R>("OpenChatSession", json::field("chat_session_id", &R::chat_session_id),
                         json::field("delegation_id", &R::delegation_id));
}

struct OpenChatSessions {
  std::vector<OpenChatSession> sessions;
};

constexpr auto describe_record(std::type_identity<OpenChatSessions>) {
  return json::record<OpenChatSessions>("OpenChatSessions",
                                        json::field("sessions", &OpenChatSessions::sessions));
}

inline constexpr std::string_view kOpenChatsFileName = "open-chat-sessions.json";

// The file, written whole under its lock (0600, a temporary file renamed
// over it). File work runs on the blocking pool. A failure to read or write
// is logged and never passed on: a chat goes on without its record.
class OpenChatFile {
 public:
  // In the product folder; none: nothing is kept (a daemon under test).
  static OpenChatFile in_product_folder();
  static OpenChatFile nowhere() { return OpenChatFile(false); }

  async::Task<void> add(OpenChatSession session) const;
  async::Task<void> remove(util::Uuid chat_session_id) const;
  async::Task<std::vector<OpenChatSession>> load() const;

 private:
  explicit OpenChatFile(bool kept) : kept_(kept) {}
  bool kept_;
};

}  // namespace zembric::user
