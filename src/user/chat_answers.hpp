#pragma once
// The service's answers to the chat-session calls, read by the same rules as
// the delegation answers (service_answers.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct DelegationSavings {
  std::optional<std::int64_t> marketReferenceCoins;
  std::optional<std::int64_t> savedPercent;
  friend bool operator==(const DelegationSavings&, const DelegationSavings&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationSavings>) {
  using R = DelegationSavings;
  return json::record<R>("DelegationSavings",
                         json::field("marketReferenceCoins", &R::marketReferenceCoins),
                         json::field("savedPercent", &R::savedPercent));
}

struct InitialTurn {
  util::Uuid userMessageId;
  util::Uuid assistantMessageId;
  friend bool operator==(const InitialTurn&, const InitialTurn&) = default;
};

constexpr auto describe_record(std::type_identity<InitialTurn>) {
  using R = InitialTurn;
  return json::record<R>("InitialTurn", json::field("userMessageId", &R::userMessageId),
                         json::field("assistantMessageId", &R::assistantMessageId));
}

// POST /api/chat/sessions/start and POST /api/chat/sessions/{id}/end.
struct ChatSessionResp {
  util::Uuid id;
  util::Uuid delegationId;
  std::optional<std::string> state;
  std::optional<std::int64_t> actualCoinsCharged;
  std::optional<std::int64_t> estimatedCoinsSoFar;
  std::optional<std::uint64_t> sessionCoinBudget;
  std::optional<DelegationSavings> delegation;
  std::optional<InitialTurn> firstTurn;
  friend bool operator==(const ChatSessionResp&, const ChatSessionResp&) = default;
};

constexpr auto describe_record(std::type_identity<ChatSessionResp>) {
  using R = ChatSessionResp;
  return json::record<R>(
      "ChatSessionResp", json::field("id", &R::id), json::field("delegationId", &R::delegationId),
      json::field("state", &R::state), json::field("actualCoinsCharged", &R::actualCoinsCharged),
      json::field("estimatedCoinsSoFar", &R::estimatedCoinsSoFar),
      json::field("sessionCoinBudget", &R::sessionCoinBudget),
      json::field("delegation", &R::delegation), json::field("firstTurn", &R::firstTurn));
}

// POST /api/chat/sessions/{id}/turn.
struct ChatTurnResp {
  util::Uuid assistantMessageId;
  friend bool operator==(const ChatTurnResp&, const ChatTurnResp&) = default;
};

constexpr auto describe_record(std::type_identity<ChatTurnResp>) {
  using R = ChatTurnResp;
  return json::record<R>("ChatTurnResp", json::field("assistantMessageId", &R::assistantMessageId));
}

}  // namespace zembric::user
