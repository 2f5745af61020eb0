#pragma once
// The service's delegation flow on a ServiceStandin, REST and relay halves
// together, as a real delegation goes through the service:
// - POST /delegations/daemon-submit holds the most the user will pay in the
//   wallet's escrow and matches the delegation to a donor connected at
//   "/ws/donor" (at once, or as soon as one connects); the user's
//   connections at "/ws/user" hear "task_state" MATCHED;
// - POST /delegations/{id}/handshake goes to the donor as a
//   "delegation_request"; the donor's "handshake_reply" goes to the user;
// - POST /delegations/{id}/envelope goes to the donor as its
//   "task_assignment"; "task_accepted" makes the delegation RUNNING,
//   "task_rejected" ends it FAILED;
// - tool calls, hook runs, permission requests, token chunks and the result
//   go from the donor to the user, their answers from the user to the donor,
//   matched by delegation id, and only from the delegation's own parties;
// - the donor's "task_result" ends the delegation COMPLETED or FAILED and
//   settles the escrow: what the tokens cost is charged, the rest released;
//   a donor that disconnects first fails its delegations and charges nothing
//   (after a grace in which it may come back, when one is set);
// - a donor is known by who holds its bearer token, not by its connection:
//   it keeps its agent id when it reconnects, and speaks for what it was
//   matched to from any of its connections;
// - GET /delegations/{id}, GET /delegations/{id}/allowlist and the donor's
//   PATCH /tasks/{id}/result answer as the service does; the first gives
//   the donor's last result (as relayed, without its "type") until the
//   delegation's next envelope, so that a user who was away from the relay
//   when it came still gets it;
// - a warm chat session (POST /api/chat/conversations, then
//   /api/chat/sessions/start) holds its budget and runs every turn on one
//   delegation: each turn's envelope is a new "task_assignment", each result
//   adds its price and leaves the tunnel open for the next turn, and
//   POST /api/chat/sessions/{id}/end settles the whole session.
//
// The stand-in plays one user account. Its REST handlers and the relay half
// run on the stand-in's threads; every accessor here is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/service_standin.hpp"
#include "support/standin_wallet.hpp"

namespace zembric::test {

// What the service knows of one delegation.
struct StandinDelegation {
  std::string id;
  std::string state;  // PENDING_MATCH, MATCHED, HANDSHAKING, TUNNEL_OPEN, ASSIGNED,
                      // RUNNING, COMPLETED, FAILED
  std::string model;
  std::string submit_body;  // as received
  std::int64_t held_coins = 0;
  std::int64_t charged_coins = 0;
  std::string donor_agent_id;  // empty until matched
  std::optional<std::string> handshake_body;
  std::optional<std::string> donor_eph_pub;
  std::optional<std::string> envelope_body;  // POST /delegations/{id}/envelope, as received
  std::optional<std::string> result_frame;   // the donor's last task_result, as sent
  std::optional<std::string> receipt_frame;
  std::optional<std::string> rest_result;  // PATCH /tasks/{id}/result body
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_reason;
  std::optional<std::string> chat_session_id;  // a warm chat session's delegation
  std::int64_t turns_charge = 0;               // its turns so far, settled at the end
};

class DelegationStandin {
 public:
  // Registers the endpoints on `service` and routes its relay half; both
  // `service` and `wallet` must outlive this.
  DelegationStandin(ServiceStandin& service, StandinWallet& wallet);
  ~DelegationStandin();  // stops routing
  DelegationStandin(const DelegationStandin&) = delete;
  DelegationStandin& operator=(const DelegationStandin&) = delete;

  std::vector<std::string> delegation_ids() const;  // in order of submission
  std::optional<StandinDelegation> delegation(const std::string& id) const;
  // Waits until the delegation exists and `done` holds for it.
  bool wait_for(const std::string& id, const std::function<bool(const StandinDelegation&)>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_state(const std::string& id, const std::string& state,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_submissions(std::size_t count,
                            std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_donors(std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Exactly this many user and donor connections are open.
  bool wait_for_connections(std::size_t users, std::size_t donors,
                            std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Who holds a donor's bearer token (the token itself unless set).
  void identify_donors(std::function<std::string(std::string_view token)> holder);
  // How long a donor whose last connection ended may take to come back
  // before its delegations fail; none unless set.
  void set_donor_return_grace(std::chrono::milliseconds grace);

  // The rules answered by GET /delegations/{id}/allowlist (a JSON array).
  void set_allowlist(std::string json_array);

  // Coins charged for a run: one per started 1000 tokens, at least one.
  static std::int64_t price(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

 private:
  struct State;
  std::shared_ptr<State> state_;
  ServiceStandin& service_;
  // Fails the delegations of donors that stayed away past their grace.
  std::thread keeper_;
};

}  // namespace zembric::test
