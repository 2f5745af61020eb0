// The local user's side of the pending questions through the socket: long
// polls for the oldest question, answers that reach the waiting producer,
// and a "deny_forever" kept in mcp-policy.json before it is delivered.

#include "user/pending_answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mcp/mcp_policy.hpp"
#include "protocol/frame.hpp"
#include "protocol/session_key_sealer.hpp"
#include "support/background_process.hpp"
#include "support/temp_home.hpp"
#include "user/agent_call_handlers.hpp"
#include "user/tool_helpers.hpp"
#include "user_ipc_fixture.hpp"

namespace zembric::user {
namespace {

using namespace std::chrono_literals;
using testing::UserIpcTest;

// The digit completes the eight-character first group, so n must be a single digit: id(4) starts
// with 00000004, while id(10) would make nine characters and no longer be a well-formed UUID.
// Expected values are built with to_string() on the same id, so the checks do not depend on the
// case of the letters.
util::Uuid id(int n) {
  return util::Uuid::parse(fmt::format("0000000{}-AAAA-4000-8000-000000000000", n));
}

// Plays both ends of a question. The ask_ helpers act as the producer and queue straight into
// state_, while next_permission and the inherited calls go through the socket as the client does.
// The answer comes back through the receiver an ask_ helper returned, so a test keeps that
// receiver for as long as the producer should count as waiting; destroying it plays a producer
// that gave up.
class PendingAnswersTest : public UserIpcTest {
 protected:
  // Queues a permission prompt and wakes the long polls, as the
  // permission-request handler does.
  async::OneShotReceiver<protocol::PermissionGrantEnvelope> ask_permission(
      int n, std::optional<std::string> rationale = std::nullopt, util::Uuid delegation = id(9)) {
    auto [sender, receiver] = async::make_one_shot<protocol::PermissionGrantEnvelope>();
    // The entry goes in before the notify below. In the other order a woken poll could find the
    // queue still empty, go back to sleep and get no second wake-up for this entry.
    state_->pending_permission_prompts.append(
        PendingPermissionEntry{"server-" + std::to_string(n), "tool", std::move(rationale), id(n),
                               delegation, std::move(sender)});
    state_->permission_prompt_notify.notify_all();
    // A structured binding is not moved implicitly by a return statement, so the move has to be
    // written out.
    return std::move(receiver);
  }

  // Same steps as ask_permission on the separate context queue and its own notifier. The fixed
  // values, among them the skills count of 2 and the true that is reported as drift_from_previous,
  // come back in the JSON that ContextConfirmationsAreShownAndAnsweredLikewise expects.
  async::OneShotReceiver<ContextDecision> ask_context(int n, util::Uuid delegation = id(9)) {
    auto [sender, receiver] = async::make_one_shot<ContextDecision>();
    state_->pending_context_confirms.append(
        PendingContextConfirmEntry{"/project", "abc", "prompt", nlohmann::json{{"skills", 2}},
                                   id(n), delegation, true, std::move(sender)});
    state_->context_confirm_notify.notify_all();
    return std::move(receiver);
  }

  // Goes through call_raw so that a test can send params the typed call could not express, such as
  // null or a word for timeout_ms. An empty object as the result means that no question was
  // offered.
  nlohmann::json next_permission(nlohmann::json params) {
    return call_raw("permission.next_pending", std::move(params))["result"];
  }

  template <class T>
  std::optional<T> received(async::OneShotReceiver<T>& receiver) {
    // The test body is no coroutine, so a short-lived runtime drives the receive and blocks this
    // thread until it completes. There is no time limit here: call it only after the answer has
    // been sent, or the test hangs.
    std::optional<T> value;
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> { value = co_await receiver.receive(); });
    return value;
  }

  // Waits (bounded) until a long poll sleeps on the clock; its deadline.
  std::optional<async::Clock::time_point> poll_deadline() {
    // 2000 tries of 10 ms give about 20 seconds of real time. The sleep has to be real because the
    // manual clock moves only when a test advances it. Running out gives nullopt, so the caller's
    // check fails instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      if (auto deadline = clock_->next_deadline()) return deadline;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

TEST_F(PendingAnswersTest, AnEmptyQueueAnswersNothingOnceTheWaitIsOver) {
  start();
  const auto t0 = clock_->now();
  // No params, unreadable params, or 0: one look.
  for (const auto& params : {nlohmann::json(nullptr), nlohmann::json{{"timeout_ms", "soon"}},
                             nlohmann::json{{"timeout_ms", 0}}}) {
    // Nobody advances the clock during these calls, so a poll that chose to wait would block here.
    // Returning at all shows that each of the three params led to a single look.
    EXPECT_EQ(next_permission(params), nlohmann::json::object()) << params.dump();
  }
  struct Case {
    nlohmann::json params;
    std::chrono::milliseconds wait;
  };
  // An empty object gets the default wait of 25 seconds, 2000 ms is used as given, and 600000 ms
  // is cut to the limit of 60000 ms.
  for (const auto& c : std::vector<Case>{{nlohmann::json::object(), 25000ms},
                                         {{{"timeout_ms", 2000}}, 2000ms},
                                         {{{"timeout_ms", 600000}}, 60000ms}}) {
    SCOPED_TRACE(c.params.dump());
    auto polling = std::async(std::launch::async, [&] { return next_permission(c.params); });
    // Besides checking the length of the wait, this holds the test back until the poll is asleep.
    // Advancing earlier would let the poll count its wait from the later time, and get() below
    // would then never return.
    EXPECT_EQ(poll_deadline(), clock_->now() + c.wait);
    clock_->advance(c.wait);
    EXPECT_EQ(polling.get(), nlohmann::json::object());
  }
  // The three waits moved the manual clock by 25 + 2 + 60 = 87 seconds, which shows that the polls
  // ended on this clock and not on real time.
  EXPECT_GT(clock_->now(), t0);
}

// Showing a question does not consume it, so two clients that poll at once both receive the same
// prompt.
TEST_F(PendingAnswersTest, AQuestionQueuedWhileClientsWaitReachesThemAll) {
  start();
  auto first = std::async(std::launch::async, [&] {
    return next_permission({{"timeout_ms", 30000}});
  });
  auto second = std::async(std::launch::async, [&] {
    return next_permission({{"timeout_ms", 30000}});
  });
  // The loop ends as soon as one poll sleeps; the second may not have reached its wait yet. The
  // result is the same either way, since a late poll finds the question at its first look.
  for (int i = 0; i < 2000 && clock_->next_deadline() == std::nullopt; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto reply = ask_permission(1, "needs the files");
  // The doubled braces are fmt's escapes for literal ones. Comparing parsed JSON keeps the order
  // of the keys out of the check.
  const auto expected = nlohmann::json::parse(
      fmt::format(R"({{"prompt":{{"call_id":"{}","delegation_id":"{}","server_name":"server-1",)"
                  R"("tool_name":"tool","rationale":"needs the files"}}}})",
                  id(1).to_string(), id(9).to_string()));
  EXPECT_EQ(first.get(), expected);
  EXPECT_EQ(second.get(), expected);
}

TEST_F(PendingAnswersTest, AQuestionQueuedBetweenTheLookAndTheWaitIsNotMissed) {
  // The poll reads the clock once more after its first look: the question
  // arrives exactly then, before the poll starts to wait.
  struct HookedClock final : async::Clock {
    std::shared_ptr<test::ManualClock> inner;
    // Set before start() and run from inside now(), so it happens on whichever thread reads the
    // clock, in the middle of the poll.
    std::function<void()> on_second_reading;
    // Mutable because now() is const and still has to count its calls.
    mutable int readings = 0;
    time_point now() const override {
      // The equality lets the hook run once, at the second reading; later readings only pass the
      // time on.
      if (++readings == 2 && on_second_reading) on_second_reading();
      return inner->now();
    }
    // Sleeps are handed to the inner manual clock, so clock_->advance() still ends a poll that
    // runs on the hooked clock.
    async::Task<void> sleep_until(time_point deadline) const override {
      return inner->sleep_until(deadline);
    }
  };
  auto hooked = std::make_shared<HookedClock>();
  hooked->inner = clock_;
  std::optional<async::OneShotReceiver<protocol::PermissionGrantEnvelope>> reply;
  // The receiver is stored outside the hook; as a temporary it would be destroyed at once and the
  // producer would count as gone.
  hooked->on_second_reading = [&] { reply.emplace(ask_permission(1)); };
  start([&](UserIpcServices& services) { services.clock = hooked; });

  auto polling = std::async(std::launch::async, [&] {
    return next_permission({{"timeout_ms", 30000}});
  });
  // The 20 seconds are real time and only bound a failure. A poll that lost the wake-up sleeps on
  // the manual clock, so without the advance below get() would block for good and the failure
  // would never be reported.
  if (polling.wait_for(20s) != std::future_status::ready) {
    clock_->advance(30s);  // unblocks the lost poll
    ADD_FAILURE() << "the question queued between look and wait was missed";
  }
  EXPECT_EQ(polling.get()["prompt"]["call_id"], id(1).to_string());
}

TEST_F(PendingAnswersTest, TheOldestIsShownUntilAnsweredAndTheAnswerReachesItsProducer) {
  start();
  auto a = ask_permission(1);
  auto b = ask_permission(2, "why");
  // Two looks in a row give the same call_id: the first one left the entry in its place.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call<ipc::method::PermissionNextPending>({.timeout_ms = 0, .asker_id = std::nullopt})
                  .prompt->call_id,
              id(1));
  }
  // The queues are separate.
  EXPECT_EQ(call_raw("context.next_pending", {{"timeout_ms", 0}})["result"],
            nlohmann::json::object());

  // Decision words are matched exactly, so the capital letter alone makes this one invalid. The
  // refusal leaves the entry in the queue, as the next poll shows, and the user can still answer
  // properly.
  const auto refused = call_failure<ipc::method::PermissionRespond>(
      {.call_id = id(1), .decision = "Allow_once", .reason = std::nullopt});
  EXPECT_EQ(refused.code, -32603);
  EXPECT_EQ(refused.message,
            "permission.respond failed: invalid permission decision 'Allow_once' \u2014 expected "
            "one of allow_once | allow_for_session | deny_once | deny_forever");
  EXPECT_EQ(call<ipc::method::PermissionNextPending>({.timeout_ms = 0, .asker_id = std::nullopt})
                .prompt->call_id,
            id(1));

  call<ipc::method::PermissionRespond>(
      {.call_id = id(1), .decision = "allow_for_session", .reason = "ok for now"});
  // The decision word becomes the enum value, the reason travels unchanged, and no time limit is
  // added to an allow for the session.
  EXPECT_EQ(received(a), (protocol::PermissionGrantEnvelope{
                             .decision = protocol::PermissionDecision::allow_for_session,
                             .ttl_seconds = std::nullopt,
                             .reason = "ok for now"}));
  // Answered: a second answer finds nothing; the next question shows.
  EXPECT_EQ(call_failure<ipc::method::PermissionRespond>(
                {.call_id = id(1), .decision = "deny_once", .reason = std::nullopt})
                .message,
            "permission.respond failed: no pending permission prompt with call_id " +
                id(1).to_string() + " (may have timed out or been answered already)");
  // The rationale identifies the second question: taking the first one out moved this one to the
  // front.
  EXPECT_EQ(call<ipc::method::PermissionNextPending>({.timeout_ms = 0, .asker_id = std::nullopt})
                .prompt->rationale,
            "why");

  // A producer that gave up no longer hears the answer; the answer succeeds.
  { auto gone = std::move(b); }
  // b was moved into a local that ended at its brace, so its receiver no longer exists. The
  // respond call does not fail for that: the entry leaves the queue and only the warning in the
  // log tells that nobody heard the answer.
  call<ipc::method::PermissionRespond>(
      {.call_id = id(2), .decision = "allow_once", .reason = std::nullopt});
  EXPECT_TRUE(logs_.contains("WARN",
                             "permission grant receiver dropped before respond arrived \u2014 "
                             "fallback DenyOnce already sealed by user daemon"));
  EXPECT_EQ(call_raw("permission.next_pending", {{"timeout_ms", 0}})["result"],
            nlohmann::json::object());
}

// Two chats on one daemon: each is offered the questions of the delegations
// it submitted, whichever came first; a client that names no asker sees
// them all, as before.
TEST_F(PendingAnswersTest, EachClientIsOfferedOnlyTheQuestionsOfItsOwnDelegations) {
  start();
  for (const auto& [delegation, asker] : {std::pair{id(7), "chat-a"}, std::pair{id(8), "chat-b"}}) {
    // Ties delegation 7 to chat-a and 8 to chat-b. A queued entry holds only its delegation's id,
    // so this record is what connects a question to the asker_id of a poll.
    state_->delegations.hold(delegation);
    state_->delegations.set_asker(delegation, asker);
  }
  auto a = ask_permission(1, std::nullopt, id(7));
  auto b = ask_permission(2, std::nullopt, id(8));
  auto context_a = ask_context(3, id(7));
  auto context_b = ask_context(4, id(8));
  struct Case {
    nlohmann::json asker;
    std::string permission;  // the call offered, "" for none
    std::string context;
  };
  // Question 1 is older, yet chat-b is offered 2, because the filter comes before the choice of
  // the oldest. chat-c submitted nothing and gets nothing. The null row sends no asker_id and sees
  // the oldest of each queue, 1 and 3.
  for (const auto& c : std::vector<Case>{
           {"chat-a", id(1).to_string(), id(3).to_string()},
           {"chat-b", id(2).to_string(), id(4).to_string()},
           {"chat-c", "", ""},
           {nullptr, id(1).to_string(), id(3).to_string()},
       }) {
    SCOPED_TRACE(c.asker.dump());
    nlohmann::json params{{"timeout_ms", 0}};
    if (!c.asker.is_null()) params["asker_id"] = c.asker;
    const auto permission = next_permission(params);
    // The contains() check has to come first: reading a missing key from a const JSON object with
    // [] is undefined in nlohmann::json.
    EXPECT_EQ(permission.contains("prompt") ? permission["prompt"]["call_id"] : "", c.permission);
    const auto context = call_raw("context.next_pending", params)["result"];
    EXPECT_EQ(context.contains("prompt") ? context["prompt"]["confirm_id"] : "", c.context);
  }
  // A long poll for one chat is not ended by the other's question.
  auto polling = std::async(std::launch::async, [&] {
    return next_permission({{"timeout_ms", 30000}, {"asker_id", "chat-c"}});
  });
  // Reaching the sleep is itself a check: questions 1 to 4 are still queued, and the poll for
  // chat-c passed over them all.
  ASSERT_TRUE(poll_deadline());
  // The asker is recorded before the question is queued. The notify inside ask_permission wakes
  // the poll at once, and without the record it would not see the question as its own.
  state_->delegations.hold(id(6));
  state_->delegations.set_asker(id(6), "chat-c");
  auto c = ask_permission(5, std::nullopt, id(6));
  if (polling.wait_for(20s) != std::future_status::ready) {
    clock_->advance(30s);
    ADD_FAILURE() << "the poll missed its own question";
  }
  EXPECT_EQ(polling.get()["prompt"]["call_id"], id(5).to_string());
}

// The whole road of a question from the donor: a permission request arrives
// on the relay, the user's client sees it through the socket and answers it,
// and the answer leaves sealed; a question nobody answers is denied at its
// limit, and a late answer is refused.
TEST_F(PendingAnswersTest, ADonorsRequestIsAnsweredThroughTheSocketOrDeniedAtItsLimit) {
  const auto delegation = util::Uuid::v4();
  // One key serves both directions: the test seals the donor's requests with it and opens the
  // grants that come back, while the daemon finds it under the delegation's id.
  const auto key = testing::fixed_key(5);
  state_->delegations.set_session_key(delegation, key);
  state_->tools.record_shipped_catalog(
      delegation,
      {protocol::McpServerEntry{
          .name = "github", .transport = "stdio", .tools = {}, .allowed_by_default = false}},
      {});
  // With the default stance on prompt, no rule for any server, and github not allowed by default
  // in the catalog above, the request has to become a question to the user.
  mcp::save_mcp_policy({.version = "1.0", .default_stance = mcp::McpStance::prompt, .servers = {}});
  // The handlers get the manual clock, so the permission wait ends exactly when the test advances
  // it. They are put in place before the relay connection starts.
  frame_handlers_ = std::make_shared<AgentCallFrameHandlers>(
      AgentCallContext{.state = state_, .mcp_sessions = nullptr, .clock = clock_});
  auto& peer = start_with_relay();

  // Plays the donor: seals the request, wraps it in a frame and sends it from the relay's end. The
  // daemon handles it on its own time, so a caller has to wait for the effect.
  const auto ask = [&](const util::Uuid& call_id) {
    protocol::PermissionRequestPayload payload;
    payload.delegation_id = delegation;
    payload.call_id = call_id;
    payload.encrypted_envelope =
        protocol::seal_record(protocol::PermissionRequestEnvelope{"github", "search", "look it up"},
                              protocol::SessionKeySealer(*key));
    std::string text;
    protocol::serialize_frame(protocol::Frame(payload), text);
    peer.send_text(std::move(text));
  };
  // The index counts the text frames the relay has received, starting at 0. at() throws for a
  // frame that has not arrived, so wait_for_count comes first; std::get throws if the frame is of
  // another kind.
  const auto grant_of = [&](std::size_t index) {
    const auto frame = protocol::deserialize_frame_text(peer.texts().at(index));
    const auto& payload = std::get<protocol::PermissionGrantPayload>(frame.payload());
    EXPECT_EQ(payload.delegation_id, delegation);
    return std::pair(payload.call_id,
                     protocol::open_record<protocol::PermissionGrantEnvelope>(
                         payload.encrypted_envelope, protocol::SessionKeySealer(*key)));
  };
  using D = protocol::PermissionDecision;

  const auto answered = util::Uuid::v4();
  ask(answered);
  // A long poll and not a single look, because the request may still be on its way from the relay
  // when the client asks.
  auto shown = next_permission({{"timeout_ms", 30000}})["prompt"];
  EXPECT_EQ(shown["call_id"], answered.to_string());
  EXPECT_EQ(shown["server_name"], "github");
  EXPECT_EQ(shown["rationale"], "look it up");
  call<ipc::method::PermissionRespond>(
      {.call_id = answered, .decision = "allow_once", .reason = std::nullopt});
  ASSERT_TRUE(peer.wait_for_count(test::RelayEvent::Kind::text, 1));
  EXPECT_EQ(grant_of(0), std::pair(answered, protocol::PermissionGrantEnvelope{
                                                 D::allow_once, std::nullopt, std::nullopt}));

  const auto unanswered = util::Uuid::v4();
  ask(unanswered);
  EXPECT_EQ(next_permission({{"timeout_ms", 30000}})["prompt"]["call_id"], unanswered.to_string());
  // The request waits on the clock for its answer; nobody gives one.
  EXPECT_EQ(poll_deadline(), clock_->now() + kPermissionWait);
  // Moves the clock exactly to the deadline checked above, which is enough to end the wait; the
  // denial then leaves as the second frame.
  clock_->advance(kPermissionWait);
  ASSERT_TRUE(peer.wait_for_count(test::RelayEvent::Kind::text, 2));
  EXPECT_EQ(grant_of(1), std::pair(unanswered, protocol::PermissionGrantEnvelope{
                                                   D::deny_once, std::nullopt,
                                                   unanswered_prompt_reason("github")}));
  // The time-out also removed the entry, so the question is no longer offered and the late answer
  // below is refused like one for an unknown id.
  EXPECT_EQ(next_permission({{"timeout_ms", 0}}), nlohmann::json::object());
  EXPECT_EQ(call_failure<ipc::method::PermissionRespond>(
                {.call_id = unanswered, .decision = "allow_once", .reason = std::nullopt})
                .message,
            "permission.respond failed: no pending permission prompt with call_id " +
                unanswered.to_string() + " (may have timed out or been answered already)");

  // A chat shows the question (it takes it) and the person does not answer:
  // the agent is told so, not that nobody could be asked.
  const auto shown_unanswered = util::Uuid::v4();
  ask(shown_unanswered);
  EXPECT_EQ(next_permission({{"timeout_ms", 30000}})["prompt"]["call_id"],
            shown_unanswered.to_string());
  // Runs on its own thread because the take call stays open until the question is settled; its
  // result is read only after the denial has gone out.
  auto held = std::async(std::launch::async, [&] {
    return call<ipc::method::PermissionTake>({.call_id = shown_unanswered});
  });
  // The clock may move only once the entry is marked as taken. Advancing sooner would end the wait
  // as a question no chat had shown, and the grant would carry the other reason.
  ASSERT_TRUE(test::wait_until([&] {
    bool taken = false;
    state_->pending_permission_prompts.visit(
        shown_unanswered, [&](const PendingPermissionEntry& entry) { taken = entry.taken; });
    return taken;
  }));
  clock_->advance(kPermissionWait);
  ASSERT_TRUE(peer.wait_for_count(test::RelayEvent::Kind::text, 3));
  EXPECT_EQ(grant_of(2), std::pair(shown_unanswered,
                                   protocol::PermissionGrantEnvelope{D::deny_once, std::nullopt,
                                                                     unanswered_in_time_reason()}));
  // The chat that held the question learns from the same time-out that it is over.
  EXPECT_EQ(held.get().settled_by, "timed_out");
}

TEST_F(PendingAnswersTest, DenyForeverIsKeptInThePolicyBeforeItIsDelivered) {
  start();
  auto reply = ask_permission(1);
  call<ipc::method::PermissionRespond>(
      {.call_id = id(1), .decision = "deny_forever", .reason = std::nullopt});
  // Written from the built-in defaults when there was no file.
  auto policy = mcp::load_mcp_policy();
  // Only the answered server has a rule, so nothing else was added to the new file.
  EXPECT_EQ(policy.servers,
            (std::map<std::string, mcp::McpServerRule>{{"server-1", mcp::McpServerRule::deny}}));
  EXPECT_EQ(received(reply)->decision, protocol::PermissionDecision::deny_forever);
  EXPECT_TRUE(logs_.contains("INFO", "DenyForever persisted to mcp-policy.json"));

  // An earlier rule for the name is replaced; the others stay.
  mcp::edit_mcp_policy([](mcp::McpPolicy& p) {
    // server-2 starts with an allow so that the next deny_forever has something to replace; other
    // is there to show that unrelated rules survive the edit.
    p.servers["server-2"] = mcp::McpServerRule::allow;
    p.servers["other"] = mcp::McpServerRule::allow;
  });
  auto second = ask_permission(2);
  call<ipc::method::PermissionRespond>(
      {.call_id = id(2), .decision = "deny_forever", .reason = std::nullopt});
  EXPECT_EQ(mcp::load_mcp_policy().servers,
            (std::map<std::string, mcp::McpServerRule>{{"other", mcp::McpServerRule::allow},
                                                       {"server-1", mcp::McpServerRule::deny},
                                                       {"server-2", mcp::McpServerRule::deny}}));

  // A file that cannot be read is left alone; the answer still goes out.
  test::write_file(mcp::mcp_policy_path(), "{ not json");
  auto third = ask_permission(3);
  call<ipc::method::PermissionRespond>(
      {.call_id = id(3), .decision = "deny_forever", .reason = "never"});
  // The broken text is compared whole: writing defaults over it would destroy whatever the user
  // had in the file.
  EXPECT_EQ(test::read_file(mcp::mcp_policy_path()), "{ not json");
  EXPECT_EQ(received(third)->reason, "never");
  EXPECT_TRUE(logs_.contains("WARN",
                             "failed to persist DenyForever to mcp-policy.json \u2014 in-memory "
                             "decision still honoured for this session"));
}

TEST_F(PendingAnswersTest, ContextConfirmationsAreShownAndAnsweredLikewise) {
  start();
  auto reply = ask_context(4);
  EXPECT_EQ(call_raw("permission.next_pending", {{"timeout_ms", 0}})["result"],
            nlohmann::json::object());
  // The one-look poll returns the entry's fields under their wire names; the sender stays behind
  // in the queue.
  EXPECT_EQ(call_raw("context.next_pending", {{"timeout_ms", 0}})["result"],
            nlohmann::json::parse(fmt::format(
                R"({{"prompt":{{"confirm_id":"{}","delegation_id":"{}","project_key":"/project",)"
                R"("shape_hash":"abc","stance":"prompt","drift_from_previous":true,)"
                R"("counts":{{"skills":2}}}}}})",
                id(4).to_string(), id(9).to_string())));
  // The hyphen alone makes the word invalid. The entry stays pending after this refusal, which is
  // why approve_once for the same id succeeds further down.
  EXPECT_EQ(call_failure<ipc::method::ContextRespond>(
                {.confirm_id = id(4), .decision = "approve-once", .reason = std::nullopt})
                .message,
            "context.respond failed: invalid context-confirm decision 'approve-once' \u2014 "
            "expected one of approve | approve_once | reject");
  EXPECT_EQ(call_failure<ipc::method::ContextRespond>(
                {.confirm_id = id(5), .decision = "approve", .reason = std::nullopt})
                .message,
            "context.respond failed: no pending context confirm with confirm_id " +
                id(5).to_string() + " (may have timed out or been answered already)");
  call<ipc::method::ContextRespond>(
      {.confirm_id = id(4), .decision = "approve_once", .reason = "only this time"});
  EXPECT_EQ(received(reply), ContextDecision::approve_once);

  // Long polls for confirmations wait on their own notification.
  auto polling = std::async(std::launch::async, [&] {
    return call_raw("context.next_pending", nlohmann::json::object());
  });
  // Makes sure that the poll is already asleep, so that the question can reach it only through the
  // notify in ask_context. The empty params gave it the default wait.
  ASSERT_TRUE(poll_deadline());
  auto later = ask_context(6);
  EXPECT_EQ(polling.get()["result"]["prompt"]["confirm_id"], id(6).to_string());
  { auto gone = std::move(later); }
  // The receiver was dropped just above, so the rejection reaches nobody; the call still succeeds
  // and a warning is logged, as with permissions.
  call<ipc::method::ContextRespond>(
      {.confirm_id = id(6), .decision = "reject", .reason = std::nullopt});
  EXPECT_TRUE(logs_.contains("WARN",
                             "context confirm receiver dropped before respond arrived \u2014 "
                             "default decision already taken by user daemon"));
}

}  // namespace
}  // namespace zembric::user
