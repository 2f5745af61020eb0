#pragma once
// The chat-session calls of the service: a conversation, a session on it
// whose turns all run on one delegation, one turn per later message, and the
// end that settles the session. Each acts with the given access token.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "async/runtime.hpp"
#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "user/chat_answers.hpp"
#include "user/service_answers.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct CreateConversationRequest {
  util::Uuid id;
};

constexpr auto describe_record(std::type_identity<CreateConversationRequest>) {
  return json::record<CreateConversationRequest>("CreateConversationRequest",
                                                 json::field("id", &CreateConversationRequest::id));
}

struct StartChatSessionRequest {
  util::Uuid conversationId;
  std::string modelPreference;
  std::uint64_t sessionCoinBudget = 0;
  std::string firstPromptSealed;
  std::uint64_t inputTokens = 0;
  std::uint64_t estimatedOutputTokens = 0;
  std::string contentCategory = "GENERAL";
  std::string title;
};

constexpr auto describe_record(std::type_identity<StartChatSessionRequest>) {
  using R = StartChatSessionRequest;
  return json::record<R>(
      "StartChatSessionRequest", json::field("conversationId", &R::conversationId),
      json::field("modelPreference", &R::modelPreference),
      json::field("sessionCoinBudget", &R::sessionCoinBudget),
      json::field("firstPromptSealed", &R::firstPromptSealed),
      json::field("inputTokens", &R::inputTokens),
      json::field("estimatedOutputTokens", &R::estimatedOutputTokens),
      json::field("contentCategory", &R::contentCategory), json::field("title", &R::title));
}

struct ChatTurnRequest {
  std::string promptSealed;
  std::uint64_t inputTokens = 0;
  std::uint64_t estimatedOutputTokens = 0;
  std::string contentCategory = "GENERAL";
};

constexpr auto describe_record(std::type_identity<ChatTurnRequest>) {
  using R = ChatTurnRequest;
  return json::record<R>("ChatTurnRequest", json::field("promptSealed", &R::promptSealed),
                         json::field("inputTokens", &R::inputTokens),
                         json::field("estimatedOutputTokens", &R::estimatedOutputTokens),
                         json::field("contentCategory", &R::contentCategory));
}

// A chat call answered with a status outside 200 to 299: "{what}: HTTP
// {status}: {body}".
class ChatCallRefused : public util::Error {
 public:
  ChatCallRefused(std::string message, int status)
      : util::Error(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The service has no chat sessions (its start call answers 404).
class SessionsUnavailable : public util::Error {
 public:
  SessionsUnavailable() : util::Error("chat sessions endpoint unavailable (pre-v2 backend)") {}
};

// POST /api/chat/conversations; the answer's body is not read.
async::Task<void> create_chat_conversation(std::string base_url, std::string token,
                                           util::Uuid conversation_id);
// POST /api/chat/sessions/start.
async::Task<ChatSessionResp> start_chat_session(std::string base_url, std::string token,
                                                StartChatSessionRequest request);
// POST /api/chat/sessions/{id}/turn.
async::Task<ChatTurnResp> append_chat_turn(std::string base_url, std::string token,
                                           util::Uuid chat_session_id, ChatTurnRequest request);
// POST /api/chat/sessions/{id}/end, without a body.
async::Task<ChatSessionResp> close_chat_session(std::string base_url, std::string token,
                                                util::Uuid chat_session_id);
// GET /delegations/{id} for its savings; none when the call fails in any way.
async::Task<std::optional<SavingsPayload>> fetch_delegation_savings(std::string base_url,
                                                                    std::string token,
                                                                    util::Uuid delegation_id);

}  // namespace zembric::user
