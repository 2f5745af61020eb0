#pragma once
// `delegation.submit`: registers a delegation with the service, keeps what its
// task envelope needs until the relay handshake has made the session key,
// and answers with the delegation id and the service's coin estimate. It does
// not wait for a donor. The envelope is posted by whichever of this side and
// the relay side sees both halves (stash and key) first to take the stash
// (see task_start.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "json/record.hpp"
#include "user/user_ipc_services.hpp"

namespace zembric::user {

inline constexpr std::uint64_t kMaxEstimatedOutputTokens = 4000;

struct TokenEstimate {
  std::uint64_t input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
  friend bool operator==(const TokenEstimate&, const TokenEstimate&) = default;
};

// A submission's estimate: a quarter of the prompt's characters (Unicode
// scalar values), at least 1; three times that for the answer, at most 4000.
TokenEstimate estimate_submission_tokens(std::string_view prompt);

// The body of POST /delegations/daemon-submit, keys in this order.
struct DaemonSubmitRequest {
  std::string contentCategory = "GENERAL";
  std::uint64_t inputTokens = 0;
  std::uint64_t estimatedOutputTokens = 0;
  std::string modelRequested;
  std::uint64_t maxCoins = 0;
};

constexpr auto describe_record(std::type_identity<DaemonSubmitRequest>) {
  using R = DaemonSubmitRequest;
  return json::record<R>("DaemonSubmitRequest", json::field("contentCategory", &R::contentCategory),
                         json::field("inputTokens", &R::inputTokens),
                         json::field("estimatedOutputTokens", &R::estimatedOutputTokens),
                         json::field("modelRequested", &R::modelRequested),
                         json::field("maxCoins", &R::maxCoins));
}

async::Task<ipc::DelegationSubmitResult> submit_delegation(const UserIpcContext& context,
                                                           ipc::DelegationSubmitParams params);

// Builds (with the services' builder) and uploads the envelope of a chat
// turn; on success the turn-delta base moves on as for any envelope.
async::Task<void> build_and_post_envelope(const UserIpcContext& context, util::Uuid id,
                                          PendingSubmission submission, DelegationStore::Key key);

}  // namespace zembric::user
