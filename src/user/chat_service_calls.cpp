#include "user/chat_service_calls.hpp"

#include <fmt/format.h>

#include "async/outcome.hpp"
#include "http/decode.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "user/service_calls.hpp"

namespace zembric::user {

namespace {

void require_chat_status(const http::Response& response, std::string_view what) {
  if (response.ok()) return;
  throw ChatCallRefused(
      http::status_failure(http::StatusForm::after_colon_with_body, what, response).what(),
      response.status);
}

}  // namespace

async::Task<void> create_chat_conversation(std::string base_url, std::string token,
                                           util::Uuid conversation_id) {
  const auto response =
      co_await post_for_user(std::move(base_url), std::move(token), "/api/chat/conversations",
                             CreateConversationRequest{.id = conversation_id});
  require_chat_status(response, "create conversation failed");
}

async::Task<ChatSessionResp> start_chat_session(std::string base_url, std::string token,
                                                StartChatSessionRequest request) {
  const auto response = co_await post_for_user(std::move(base_url), std::move(token),
                                               "/api/chat/sessions/start", request);
  if (response.status == 404) throw SessionsUnavailable();
  require_chat_status(response, "start session failed");
  co_return http::decode<ChatSessionResp>(response, "decoding start-session response");
}

async::Task<ChatTurnResp> append_chat_turn(std::string base_url, std::string token,
                                           util::Uuid chat_session_id, ChatTurnRequest request) {
  const auto response = co_await post_for_user(
      std::move(base_url), std::move(token),
      fmt::format("/api/chat/sessions/{}/turn", chat_session_id.to_string()), request);
  require_chat_status(response, "append turn failed");
  co_return http::decode<ChatTurnResp>(response, "decoding append-turn response");
}

async::Task<ChatSessionResp> close_chat_session(std::string base_url, std::string token,
                                                util::Uuid chat_session_id) {
  const auto response = co_await send_for_user(
      std::move(base_url), std::move(token), http::Method::post,
      fmt::format("/api/chat/sessions/{}/end", chat_session_id.to_string()), std::nullopt);
  require_chat_status(response, "end session failed");
  co_return http::decode<ChatSessionResp>(response, "decoding end-session response");
}

async::Task<std::optional<SavingsPayload>> fetch_delegation_savings(std::string base_url,
                                                                    std::string token,
                                                                    util::Uuid delegation_id) {
  auto sent = co_await async::capture(
      send_for_user(std::move(base_url), std::move(token), http::Method::get,
                    fmt::format("/delegations/{}", delegation_id.to_string()), std::nullopt));
  if (!sent || !sent->ok()) co_return std::nullopt;
  try {
    co_return json::read_text<SavingsPayload>(sent->body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace zembric::user
