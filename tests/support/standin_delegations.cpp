/*
 * Plays the service's side of delegations for tests: REST handlers and relay callbacks drive one
 * shared State behind one mutex. A submission holds coins and is matched to a connected donor, a
 * handshake over REST and the donor's reply open the tunnel, and an envelope then assigns the
 * task, whose result returns over the relay and settles the hold. A chat session repeats the
 * envelope and result steps on one delegation until it is ended. A condition variable wakes the
 * waiting test methods and a keeper thread, which fails the work of donors that stay away too
 * long.
 */
#include "support/standin_delegations.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::test {

namespace {

using Json = nlohmann::json;

// The segments of "/a/b/c": {"a", "b", "c"}.
std::vector<std::string> segments(const std::string& path) {
  // Starting at 1 skips the leading slash. A path that ends in a slash yields an empty last
  // segment ("/a/" gives "a" and ""), and an empty path yields no segments.
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    // For the last segment `end` is npos; substr cuts the oversized length down to what is left of
    // the path.
    parts.push_back(path.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string now_text() {
  return util::format_rfc3339(util::now_utc());
}

// The two end states. Once one is reached, set_state tells the donor as well as the users.
bool finished(const std::string& state) {
  return state == "COMPLETED" || state == "FAILED";
}

// Frames the donor sends about a delegation and the user receives as they are.
const std::set<std::string, std::less<>> kDonorToUser{
    "handshake_reply", "tool_call", "hook_run", "permission_request", "task_token", "tunnel_frame"};
// The user's answers, for the donor.
const std::set<std::string, std::less<>> kUserToDonor{"tool_result", "hook_result",
                                                      "permission_grant", "tunnel_frame"};

}  // namespace

// What the handlers, relay callbacks and keeper thread share. Entry points take the mutex
// themselves, while the helpers expect it to be held; it is not recursive, so a helper must not
// call an entry point. Frames are sent under the lock too, so they go out in the order of the
// changes they report.
struct DelegationStandin::State final : RelayRouter {
  // A copy shares the wallet: a relay callback still running as this goes
  // never outlives what it settles in.
  explicit State(const StandinWallet& w) : wallet(w) {}

  struct Donor {
    std::string agent_id;
  };

  // Who a donor connection speaks for: the holder of its bearer token.
  std::string holder_of(const RelayPeer& peer) const {
    auto token = peer.authorization();
    if (token.starts_with("Bearer ")) token.erase(0, 7);
    // Without an `identify` function the token itself names the holder, so two connections with
    // the same token share one agent.
    return identify ? identify(token) : token;
  }

  // --- relay half -------------------------------------------------------

  void connected(RelayPeer& peer) override {
    std::scoped_lock lock(mutex);
    Json hello{{"type", "hello"},
               {"agent_ids", Json::array()},
               {"heartbeat_interval_secs", 30},
               {"server_time", now_text()}};
    if (peer.role() == RelayRole::donor) {
      // A donor keeps its agent across its connections: what it was matched
      // to stays its own when it comes back.
      auto& agent = agents[holder_of(peer)];
      if (agent.empty()) agent = util::Uuid::v4().to_string();
      // The donor is back in time: with its deadline gone, the keeper leaves its delegations
      // alone.
      absent_until.erase(agent);
      donors.emplace(&peer, Donor{agent});
      donor_order.push_back(&peer);
      hello["agent_ids"].push_back(agent);
      peer.send_text(hello.dump());
      // The donor is registered by now, so `match` can pick it for delegations submitted while no
      // donor was connected.
      for (const auto& id : order) {
        if (delegations.at(id).state == "PENDING_MATCH") match(delegations.at(id));
      }
    } else {
      users.push_back(&peer);
      peer.send_text(hello.dump());
      // A user that reconnects still has to hear of matches it missed.
      for (const auto& id : order) {
        if (delegations.at(id).state == "MATCHED") send_state(peer, delegations.at(id));
      }
    }
    changed.notify_all();
  }

  void ended(RelayPeer& peer) override {
    std::scoped_lock lock(mutex);
    // Does nothing for a donor, which is not in `users`.
    std::erase(users, &peer);
    changed.notify_all();
    const auto donor = donors.find(&peer);
    if (donor == donors.end()) return;
    // Copied, because erasing the entry below destroys the original.
    const auto agent = donor->second.agent_id;
    donors.erase(donor);
    // Both tables must lose the peer before connection_of runs: it looks up each peer of
    // `donor_order` in `donors` with `at`, which throws on a missing one.
    std::erase(donor_order, &peer);
    // A connection found here is another one of the same agent, so its delegations go on
    // undisturbed.
    if (connection_of(agent) == nullptr) {
      if (return_grace.count() > 0) {
        absent_until[agent] = std::chrono::steady_clock::now() + return_grace;
      } else {
        fail_delegations_of(agent);
      }
    }
    // Also wakes the keeper, which may be sleeping without a deadline and has to take in the new
    // one.
    changed.notify_all();
  }

  void fail_delegations_of(const std::string& agent) {
    for (const auto& id : order) {
      auto& delegation = delegations.at(id);
      // Delegations that have ended keep their outcome and their charge.
      if (delegation.donor_agent_id == agent && !finished(delegation.state)) {
        fail(delegation, "DONOR_DISCONNECTED", "the donor disconnected before the result");
      }
    }
  }

  // Fails what the donors that stayed away past their grace were running;
  // the next moment one is due, if any.
  std::optional<std::chrono::steady_clock::time_point> fail_absent_donors() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = absent_until.begin(); it != absent_until.end();) {
      // A deadline counts as due at the very moment it is reached, so a keeper woken exactly then
      // does not go back to sleep on the same time.
      if (it->second <= now) {
        fail_delegations_of(it->first);
        it = absent_until.erase(it);
        continue;
      }
      if (!next || it->second < *next) next = it->second;
      ++it;
    }
    return next;
  }

  // Handles a frame from either side. It has to name a known delegation, and a donor must be the
  // one matched to it. That is checked by agent, not by connection, so a donor that reconnected
  // can carry on. Refusals go back to the sender as relay_error frames.
  void received(RelayPeer& peer, const std::string& text) override {
    // With exceptions turned off, text that is not JSON parses to a discarded value, which the
    // is_object check then rejects.
    const Json frame = Json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) {
      return relay_error(peer, "bad_frame", "not a relay frame");
    }
    const auto type = frame["type"].get<std::string>();
    if (type == "heartbeat") return;
    // Tasks go by their delegation's id, since `envelope` sends it out as task_id. When a frame
    // has both keys, delegation_id is used.
    const char* id_key = frame.contains("delegation_id") ? "delegation_id" : "task_id";
    if (!frame.contains(id_key) || !frame[id_key].is_string()) {
      return relay_error(peer, "bad_frame", type + " names no delegation");
    }
    const auto id = frame[id_key].get<std::string>();
    std::scoped_lock lock(mutex);
    const auto found = delegations.find(id);
    if (found == delegations.end()) return relay_error(peer, "unknown_delegation", id);
    auto& delegation = found->second;
    if (peer.role() == RelayRole::donor) {
      const auto donor = donors.find(&peer);
      if (donor == donors.end() || donor->second.agent_id != delegation.donor_agent_id) {
        return relay_error(peer, "not_your_delegation", id);
      }
      from_donor(delegation, type, frame, text);
    } else if (kUserToDonor.contains(type)) {
      // With the donor away the frame is dropped, and the user gets no error.
      if (auto* donor = donor_of(delegation)) donor->send_text(text);
    } else {
      relay_error(peer, "unexpected_frame", type);
    }
    changed.notify_all();
  }

  // Applies a donor's frame to its delegation. A type without a branch here is ignored, whereas an
  // unexpected type from a user is answered with an error.
  void from_donor(StandinDelegation& delegation, const std::string& type, const Json& frame,
                  const std::string& text) {
    if (kDonorToUser.contains(type)) {
      // Only a reply to a handshake in progress stores the donor's key and opens the tunnel. Any
      // other reply is still passed on but changes nothing here. Users learn of the open tunnel
      // from the reply itself, as no task_state is sent for it.
      if (type == "handshake_reply" && delegation.state == "HANDSHAKING") {
        delegation.donor_eph_pub = frame.value("donor_eph_pub", "");
        delegation.state = "TUNNEL_OPEN";
      }
      to_users(text);
    } else if (type == "task_accepted") {
      // The donor's acceptance and its failure report (over REST) race: an
      // ended delegation stays ended.
      if (!finished(delegation.state)) set_state(delegation, "RUNNING");
    } else if (type == "task_rejected") {
      fail(delegation, frame.value("reason", "rejected"), "the donor rejected the task");
    } else if (type == "task_receipt") {
      // Kept on the delegation but, unlike the result, not passed on to the users.
      delegation.receipt_frame = text;
    } else if (type == "task_result") {
      delegation.result_frame = text;
      to_users(text);
      // A result that comes after the end is recorded and passed on, but not charged.
      if (finished(delegation.state)) return;
      // A result without an exit_code counts as a failure and costs nothing. A successful one with
      // 1500 prompt and 600 completion tokens costs price(1500, 600) = 3 coins.
      const bool success = frame.value("exit_code", -1) == 0;
      const auto charge = success ? price(frame.value("prompt_tokens", std::uint64_t{0}),
                                          frame.value("completion_tokens", std::uint64_t{0}))
                                  : 0;
      if (delegation.chat_session_id) {
        // The session goes on: the next turn's envelope reuses the tunnel.
        delegation.turns_charge += charge;
        delegation.state = "TUNNEL_OPEN";
        return;
      }
      // Settled first, so that the charge is on record before the frames announcing the end go
      // out.
      settle(delegation, charge);
      if (success) {
        set_state(delegation, "COMPLETED");
      } else {
        delegation.failure_code = "AGENT_FAILED";
        delegation.failure_reason = "the agent ended with a failure";
        set_state(delegation, "FAILED");
      }
    }
  }

  // --- helpers (under the lock) -----------------------------------------

  RelayPeer* donor_of(const StandinDelegation& delegation) const {
    return connection_of(delegation.donor_agent_id);
  }

  // An open connection of the agent, if it has one.
  RelayPeer* connection_of(const std::string& agent) const {
    // Searched from the back, where `connected` adds new peers, so a donor's new connection is
    // normally found before an old one that has not ended yet. The rotation in `match` can change
    // that order.
    for (auto it = donor_order.rbegin(); it != donor_order.rend(); ++it) {
      if (donors.at(*it).agent_id == agent) return *it;
    }
    return nullptr;
  }

  // Gives the delegation to the donor at the front of the queue. With no donor connected it stays
  // PENDING_MATCH, and `connected` tries again when one arrives. The donor is told nothing yet; it
  // first hears of the delegation through the handshake.
  void match(StandinDelegation& delegation) {
    if (donor_order.empty()) return;
    delegation.donor_agent_id = donors.at(donor_order.front()).agent_id;
    // The next delegation goes to the next donor.
    std::rotate(donor_order.begin(), donor_order.begin() + 1, donor_order.end());
    set_state(delegation, "MATCHED");
  }

  // Changes the state and announces it to all connected users, whoever submitted the delegation.
  // HANDSHAKING, TUNNEL_OPEN and ASSIGNED are assigned directly instead, so no task_state goes out
  // for them.
  void set_state(StandinDelegation& delegation, std::string state, std::string message = {}) {
    delegation.state = std::move(state);
    for (auto* user : users) send_state(*user, delegation, message);
    // The donor hears that a delegation is over: what it kept across the
    // delegation's tasks (its session key) can go.
    if (finished(delegation.state)) {
      if (auto* donor = donor_of(delegation)) send_state(*donor, delegation, message);
    }
  }

  void send_state(RelayPeer& user, const StandinDelegation& delegation,
                  const std::string& message = {}) {
    Json frame{{"type", "task_state"},
               {"delegation_id", delegation.id},
               {"state", delegation.state},
               {"model", delegation.model},
               {"timestamp", now_text()}};
    if (!message.empty()) frame["message"] = message;
    user.send_text(frame.dump());
  }

  void to_users(const std::string& text) {
    for (auto* user : users) user->send_text(text);
  }

  static void relay_error(RelayPeer& peer, const std::string& code, const std::string& message) {
    peer.send_text(Json{{"type", "relay_error"}, {"code", code}, {"message", message}}.dump());
  }

  // Ends the hold, charging no more than was held: with 5 coins held, a charge of 3 stays 3 and a
  // charge of 8 becomes 5. Afterwards nothing is held, so settling a second time would set the
  // recorded charge to 0.
  void settle(StandinDelegation& delegation, std::int64_t charge) {
    delegation.charged_coins = std::min(charge, delegation.held_coins);
    wallet.settle("delegation " + delegation.id, delegation.held_coins, delegation.charged_coins);
    delegation.held_coins = 0;
  }

  // Ends the delegation as FAILED without charging any of the held coins.
  void fail(StandinDelegation& delegation, std::string code, std::string reason) {
    settle(delegation, 0);
    delegation.failure_code = std::move(code);
    // Copied rather than moved, because the same text is sent as the message below.
    delegation.failure_reason = reason;
    set_state(delegation, "FAILED", reason);
  }

  // --- REST half ----------------------------------------------------------

  StandinResponse submit(const StandinRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // Negative, fractional and quoted amounts are refused along with missing ones, since
    // is_number_unsigned accepts only non-negative integers.
    if (!body.is_object() || !body.contains("maxCoins") || !body["maxCoins"].is_number_unsigned() ||
        !body.contains("modelRequested") || !body["modelRequested"].is_string()) {
      return StandinResponse::text(400, "malformed daemon-submit body");
    }
    const auto max_coins = body["maxCoins"].get<std::int64_t>();
    const auto tokens = body.value("inputTokens", std::uint64_t{0}) +
                        body.value("estimatedOutputTokens", std::uint64_t{0});
    // The delegation may be matched inside this call, so users can receive its MATCHED frame
    // before this answer, which says PENDING_MATCH regardless.
    const auto opened = open_delegation(body["modelRequested"].get<std::string>(), max_coins,
                                        request.body, std::nullopt);
    if (!opened) return StandinResponse::text(402, "not enough coins for maxCoins");
    // With maxCoins 10 and 4200 + 800 tokens, the price is 5, so the high estimate is 5 and the
    // low one 5 / 2 = 2. With maxCoins 3 they would be 3 and 1.
    const auto high = std::min<std::int64_t>(max_coins, price(tokens, 0));
    const Json answer{{"id", *opened},
                      {"estimatedCoinsLow", std::max<std::int64_t>(1, high / 2)},
                      {"estimatedCoinsHigh", high},
                      {"maxCoinsCap", max_coins},
                      {"state", "PENDING_MATCH"}};
    return StandinResponse::json(200, answer.dump());
  }

  // Holds `hold` coins and matches a new delegation; its id, or none when the
  // wallet cannot hold that much.
  std::optional<std::string> open_delegation(std::string model, std::int64_t hold, std::string body,
                                             std::optional<std::string> chat_session_id) {
    StandinDelegation delegation;
    delegation.id = util::Uuid::v4().to_string();
    // An open choice is replaced by a fixed model, so later frames and answers name a concrete
    // one.
    delegation.model = model == "PLATFORM_CHOICE" ? "claude-sonnet-4-6" : std::move(model);
    delegation.submit_body = std::move(body);
    delegation.state = "PENDING_MATCH";
    delegation.chat_session_id = std::move(chat_session_id);
    // The coins are held before anything is registered: a refused hold leaves no trace in `order`
    // or `delegations`, and there is nothing to undo.
    if (!wallet.hold("delegation " + delegation.id, hold)) return std::nullopt;
    delegation.held_coins = hold;
    std::scoped_lock lock(mutex);
    // Taken before the delegation is moved into the map, as it is still needed for the return
    // value.
    const auto id = delegation.id;
    order.push_back(id);
    // References into a std::map survive later insertions, and entries are not removed, so each id
    // in `order` can be looked up with `at`.
    auto& kept = delegations.emplace(id, std::move(delegation)).first->second;
    match(kept);
    changed.notify_all();
    return id;
  }

  // --- warm chat sessions -------------------------------------------------

  StandinResponse start_chat(const StandinRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // A missing key yields a null value, which fails the type check just as a value of the wrong
    // type does.
    if (!body.is_object() || !body.value("sessionCoinBudget", Json()).is_number_unsigned() ||
        !body.value("modelPreference", Json()).is_string()) {
      return StandinResponse::text(400, "malformed chat session start body");
    }
    const auto budget = body["sessionCoinBudget"].get<std::int64_t>();
    const auto session_id = util::Uuid::v4().to_string();
    // Must run without the mutex, which open_delegation takes itself. The session budget becomes
    // the hold of a single delegation that serves all turns.
    const auto opened = open_delegation(body["modelPreference"].get<std::string>(), budget,
                                        request.body, session_id);
    if (!opened) return StandinResponse::text(402, "not enough coins for the session budget");
    std::scoped_lock lock(mutex);
    // Registered after the delegation exists but before the answer, from which the client learns
    // the session id.
    chat_sessions[session_id] = *opened;
    return StandinResponse::json(200, Json{{"id", session_id},
                                           {"delegationId", *opened},
                                           {"state", "ACTIVE"},
                                           {"estimatedCoinsSoFar", 0},
                                           {"sessionCoinBudget", budget}}
                                          .dump());
  }

  // Only hands out a new message id. The turn's work goes to the donor through `envelope`, on the
  // session's delegation.
  StandinResponse chat_turn(const std::string& session_id) {
    std::scoped_lock lock(mutex);
    if (!chat_sessions.contains(session_id)) return StandinResponse::text(404, "no such session");
    return StandinResponse::json(200,
                                 Json{{"assistantMessageId", util::Uuid::v4().to_string()}}.dump());
  }

  StandinResponse end_chat(const std::string& session_id) {
    std::scoped_lock lock(mutex);
    const auto found = chat_sessions.find(session_id);
    if (found == chat_sessions.end()) return StandinResponse::text(404, "no such session");
    auto& delegation = delegations.at(found->second);
    // Ending a session twice must not settle twice: the second settlement would find nothing held
    // and turn the recorded charge into 0. As it is, a repeated call reports the same charge.
    if (!finished(delegation.state)) {
      // Turns that cost 2 and 4 coins against a budget of 5 are charged 5, because `settle` caps
      // the sum of 6.
      settle(delegation, delegation.turns_charge);
      set_state(delegation, "COMPLETED");
    }
    changed.notify_all();
    return StandinResponse::json(200, Json{{"id", session_id},
                                           {"delegationId", delegation.id},
                                           {"state", "ENDED"},
                                           {"actualCoinsCharged", delegation.charged_coins}}
                                          .dump());
  }

  StandinResponse handshake(const std::string& id, const StandinRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("userEphPub", Json()).is_string() ||
        !body.value("userSig", Json()).is_string()) {
      return StandinResponse::text(400, "malformed handshake body");
    }
    std::scoped_lock lock(mutex);
    const auto found = delegations.find(id);
    if (found == delegations.end()) return StandinResponse::text(404, "no such delegation");
    auto& delegation = found->second;
    // A handshake may be repeated until a task is assigned, and again once a chat turn is over and
    // the tunnel is open. During ASSIGNED or RUNNING it is refused, as is one before a match or
    // after the end.
    if (delegation.state != "MATCHED" && delegation.state != "HANDSHAKING" &&
        delegation.state != "TUNNEL_OPEN") {
      return StandinResponse::text(409, "delegation is " + delegation.state);
    }
    auto* donor = donor_of(delegation);
    if (!donor) return StandinResponse::text(409, "the matched donor is gone");
    // Kept whole, because `envelope` later reads the user's public key from it.
    delegation.handshake_body = request.body;
    // The user is not told HANDSHAKING: that state starts a handshake there.
    delegation.state = "HANDSHAKING";
    donor->send_text(Json{
        {"type", "delegation_request"},
        {"delegation_id", id},
        {"agent_id", delegation.donor_agent_id},
        {"user_eph_pub", body["userEphPub"]},
        {"user_sig", body["userSig"]},
        {"forwarded_at",
         now_text()}}.dump());
    changed.notify_all();
    return StandinResponse::json(200, "{}");
  }

  StandinResponse envelope(const std::string& id, const StandinRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("encryptedEnvelopeB64", Json()).is_string()) {
      return StandinResponse::text(400, "malformed envelope body");
    }
    std::scoped_lock lock(mutex);
    const auto found = delegations.find(id);
    if (found == delegations.end()) return StandinResponse::text(404, "no such delegation");
    auto& delegation = found->second;
    // One task at a time: an envelope moves the state to ASSIGNED, so another is refused until a
    // chat turn's result reopens the tunnel or a new handshake does after a match.
    if (delegation.state != "TUNNEL_OPEN") {
      return StandinResponse::text(409, "delegation is " + delegation.state);
    }
    auto* donor = donor_of(delegation);
    if (!donor) return StandinResponse::text(409, "the matched donor is gone");
    // Parsing cannot fail here: `handshake` stored the body only after checking that it is a JSON
    // object.
    const Json handshake = Json::parse(delegation.handshake_body.value_or("{}"));
    delegation.envelope_body = request.body;
    // A new task: the last one's result is no answer to it.
    delegation.result_frame.reset();
    delegation.state = "ASSIGNED";
    donor->send_text(Json{
        {"type", "task_assignment"},
        {"task_id", id},
        {"agent_id", delegation.donor_agent_id},
        {"donor_ephemeral_pubkey", delegation.donor_eph_pub.value_or("")},
        {"user_ephemeral_pubkey", handshake.value("userEphPub", "")},
        {"encrypted_envelope", body["encryptedEnvelopeB64"]},
        {"model", delegation.model},
        {"assigned_at",
         now_text()}}.dump());
    changed.notify_all();
    return StandinResponse::json(200, "{}");
  }

  StandinResponse status(const std::string& id) {
    std::scoped_lock lock(mutex);
    const auto found = delegations.find(id);
    if (found == delegations.end()) return StandinResponse::text(404, "no such delegation");
    const auto& delegation = found->second;
    Json answer{{"id", id}, {"state", delegation.state}, {"model", delegation.model}};
    if (delegation.failure_code) answer["failure_code"] = *delegation.failure_code;
    if (delegation.failure_reason) answer["failure_reason_oneliner"] = *delegation.failure_reason;
    if (delegation.result_frame) {
      // The donor's result, kept for a user who was away from the relay when
      // it came.
      auto result = Json::parse(*delegation.result_frame);
      // What is left is the frame's own content; "type" only served to route it on the relay.
      result.erase("type");
      answer["result"] = std::move(result);
    }
    if (delegation.state == "COMPLETED") {
      // What the same run would have cost at the model's list price.
      answer["actualCoinsCharged"] = delegation.charged_coins;
      // A charge of 3 gives a reference of 9; the 6 coins saved are two thirds of it, reported as
      // 66. With nothing charged, the saving is 0.
      answer["marketReferenceCoins"] = delegation.charged_coins * 3;
      answer["savedPercent"] = delegation.charged_coins > 0 ? 66 : 0;
    }
    return StandinResponse::json(200, answer.dump());
  }

  // Takes the donor's report over REST. A success changes no state here, since completion comes
  // from the task_result frame on the relay.
  StandinResponse task_result(const std::string& id, const StandinRequest& request) {
    std::scoped_lock lock(mutex);
    const auto found = delegations.find(id);
    if (found == delegations.end()) return StandinResponse::text(404, "no such task");
    auto& delegation = found->second;
    delegation.rest_result = request.body;
    // A donor that could not seal its result (it had no key for the
    // delegation) reports a failure here: the delegation fails with its
    // reason, and the user hears of it at once.
    const Json body = Json::parse(request.body, nullptr, false);
    // A body without "success" counts as a success, and one that is not a JSON object is merely
    // stored. The check for an ended delegation keeps a late report from overwriting an outcome
    // that arrived over the relay.
    if (body.is_object() && !body.value("success", true) && !finished(delegation.state)) {
      fail(delegation, "AGENT_FAILED", body.value("result", std::string("the task failed")));
    }
    changed.notify_all();
    return StandinResponse::json(200, "{}");
  }

  StandinWallet wallet;
  // Guards the members below it. The wallet is also used without it, when open_delegation takes a
  // hold.
  mutable std::mutex mutex;
  // Shared by the test's waiting methods and the keeper, hence notify_all: notify_one might wake a
  // thread that the change does not concern.
  mutable std::condition_variable changed;
  std::map<std::string, StandinDelegation> delegations;
  // Ids in order of submission; pending delegations are matched in this order when a donor
  // connects.
  std::vector<std::string> order;
  // Keyed by connection, not by agent. The peers are not owned here; `ended` removes them.
  std::map<RelayPeer*, Donor> donors;
  std::vector<RelayPeer*> donor_order;
  // Each donor's agent, by who holds its token; the agents gone from the
  // relay, until when they may come back to their delegations.
  std::function<std::string(std::string_view token)> identify;
  std::map<std::string, std::string> agents;
  std::map<std::string, std::chrono::steady_clock::time_point> absent_until;
  std::chrono::milliseconds return_grace{0};
  bool stopping = false;
  std::vector<RelayPeer*> users;
  std::string allowlist = "[]";
  std::map<std::string, std::string> chat_sessions;  // session id -> its delegation
};

// Registers the REST handlers, installs the relay router and starts the keeper. Each handler holds
// its own share of the state, so a request still running, or arriving after this object is gone,
// finds it alive.
DelegationStandin::DelegationStandin(ServiceStandin& service, StandinWallet& wallet)
    : state_(std::make_shared<State>(wallet)), service_(service) {
  auto state = state_;
  // Wraps a handler so that a request without a bearer token gets 401 before its body or id is
  // looked at.
  const auto authorised = [](auto handle) {
    return [handle](const StandinRequest& request) {
      if (!request.has_bearer()) return StandinResponse::text(401, "missing bearer token");
      return handle(request);
    };
  };
  // "/delegations/{id}/…" and "/tasks/{id}/…": the id is the second segment.
  const auto id_of = [](const StandinRequest& request) { return segments(request.path).at(1); };
  service.on("POST", "/delegations/daemon-submit",
             authorised([state](const StandinRequest& r) { return state->submit(r); }));
  service.on("POST", "/delegations/*/handshake",
             authorised([state, id_of](const auto& r) { return state->handshake(id_of(r), r); }));
  service.on("POST", "/delegations/*/envelope",
             authorised([state, id_of](const auto& r) { return state->envelope(id_of(r), r); }));
  service.on("GET", "/delegations/*",
             authorised([state, id_of](const auto& r) { return state->status(id_of(r)); }));
  // The same list is served for any id, known or not.
  service.on("GET", "/delegations/*/allowlist", authorised([state](const StandinRequest&) {
               std::scoped_lock lock(state->mutex);
               return StandinResponse::json(200, state->allowlist);
             }));
  service.on("POST", "/api/chat/conversations",
             authorised([](const StandinRequest&) { return StandinResponse::json(201, "{}"); }));
  service.on("POST", "/api/chat/sessions/start",
             authorised([state](const StandinRequest& r) { return state->start_chat(r); }));
  // "/api/chat/sessions/{id}/…": the id is the fourth segment.
  const auto session_of = [](const StandinRequest& request) {
    // "/api/chat/sessions/x/turn" splits into api, chat, sessions, x, turn, which puts the id at
    // index 3. The registered patterns guarantee that this segment exists.
    return segments(request.path).at(3);
  };
  service.on("POST", "/api/chat/sessions/*/turn", authorised([state, session_of](const auto& r) {
               return state->chat_turn(session_of(r));
             }));
  service.on("POST", "/api/chat/sessions/*/end", authorised([state, session_of](const auto& r) {
               return state->end_chat(session_of(r));
             }));
  service.on("PATCH", "/tasks/*/result",
             authorised([state, id_of](const auto& r) { return state->task_result(id_of(r), r); }));
  service.relay().set_router(state_);
  // The keeper holds the mutex except while it waits. Each wake-up works out the next deadline
  // afresh, so spurious wake-ups do no harm, and a donor that returned in time has simply dropped
  // out of the table.
  keeper_ = std::thread([state] {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      if (const auto next = state->fail_absent_donors()) {
        state->changed.wait_until(lock, *next);
      } else {
        state->changed.wait(lock);
      }
    }
  });
}

// Detaches the router first, so the relay stops using it before the keeper is stopped. The service
// must outlive this object, because it is called here.
DelegationStandin::~DelegationStandin() {
  service_.relay().set_router(nullptr);
  {
    // Set under the lock, so the keeper cannot miss the change between testing `stopping` and
    // starting to wait; join would then block.
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  keeper_.join();
}

// The function is consulted when a donor connects, so donors already connected keep the agent they
// have. It runs under the lock and must not call back into this object.
void DelegationStandin::identify_donors(std::function<std::string(std::string_view token)> holder) {
  std::scoped_lock lock(state_->mutex);
  state_->identify = std::move(holder);
}

// Applies to donors that leave from now on; deadlines already running stay as they are. With zero,
// a donor's delegations fail as soon as its last connection ends.
void DelegationStandin::set_donor_return_grace(std::chrono::milliseconds grace) {
  std::scoped_lock lock(state_->mutex);
  state_->return_grace = grace;
}

// Waits for exact numbers of open connections, so passing 0 waits for a side to be gone.
bool DelegationStandin::wait_for_connections(std::size_t users, std::size_t donors,
                                             std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] {
    return state_->users.size() == users && state_->donors.size() == donors;
  });
}

std::vector<std::string> DelegationStandin::delegation_ids() const {
  std::scoped_lock lock(state_->mutex);
  return state_->order;
}

// Returns a copy, which does not follow later changes.
std::optional<StandinDelegation> DelegationStandin::delegation(const std::string& id) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->delegations.find(id);
  if (found == state_->delegations.end()) return std::nullopt;
  return found->second;
}

// An id not known yet counts as not done, so the wait goes on until it appears or time runs out.
// `done` runs under the lock and must not call other methods of this object.
bool DelegationStandin::wait_for(const std::string& id,
                                 const std::function<bool(const StandinDelegation&)>& done,
                                 std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] {
    const auto found = state_->delegations.find(id);
    return found != state_->delegations.end() && done(found->second);
  });
}

// Looks at the current state only: one that is quickly left again, such as HANDSHAKING, can pass
// unseen.
bool DelegationStandin::wait_for_state(const std::string& id, const std::string& state,
                                       std::chrono::milliseconds bound) const {
  return wait_for(
      id, [&](const StandinDelegation& d) { return d.state == state; }, bound);
}

// Counts chat sessions as well as plain submissions, but not those refused for lack of coins.
bool DelegationStandin::wait_for_submissions(std::size_t count,
                                             std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->order.size() >= count; });
}

// Counts connections rather than agents, and more than `count` will do as well.
bool DelegationStandin::wait_for_donors(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->donors.size() >= count; });
}

// The text is served exactly as given, without being checked as JSON.
void DelegationStandin::set_allowlist(std::string json_array) {
  std::scoped_lock lock(state_->mutex);
  state_->allowlist = std::move(json_array);
}

// One coin per started thousand tokens, both kinds counted alike, and at least 1: 0 and 1000
// tokens cost 1 coin, 1001 cost 2.
std::int64_t DelegationStandin::price(std::uint64_t prompt_tokens,
                                      std::uint64_t completion_tokens) {
  const auto tokens = prompt_tokens + completion_tokens;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>((tokens + 999) / 1000));
}

}  // namespace zembric::test
