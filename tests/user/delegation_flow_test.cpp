// One delegation from submission to result against the stand-in of the
// service (REST and relay on one host), with the donor played by the test
// through the project's own relay client and crypto: the match, the
// handshake, the envelope as the donor opens it, the escrow copy of the
// prompt, streamed output, the result, its durable copy and the settlement.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "async/event.hpp"
#include "async/task_group.hpp"
#include "core/device_key.hpp"
#include "core/sealed_box.hpp"
#include "core/session_crypto.hpp"
#include "http/client.hpp"
#include "json/io.hpp"
#include "protocol/sealed_contents.hpp"
#include "relay/relay_client.hpp"
#include "support/full_service_standin.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_donor.hpp"
#include "support/temp_home.hpp"
#include "user/relay_session.hpp"
#include "user/result_handlers.hpp"
#include "user/task_start.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

async::Task<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The next frame of kind T, skipping others; nothing when the link ends.
template <class T>
async::Task<std::optional<T>> next_of(relay::RelayReceiver& receiver) {
  while (auto frame = co_await relay::receive_relay_frame(receiver)) {
    if (auto* wanted = std::get_if<T>(&frame->payload())) co_return std::move(*wanted);
  }
  co_return std::nullopt;
}

class DelegationFlowTest : public test::TempHomeTest {
 protected:
  DelegationFlowTest() {
    standin_.account.accept_access_token("user-token");
    standin_.account.accept_access_token("donor-token");
    standin_.account.accept_access_token("other-donor-token");
    standin_.serve_user_keys(escrow_, vault_);
    state_->set_access_token("user-token");
    // The gate has its own tests: here every bundle goes as built.
    state_->envelope_sources.gate = [](UserDaemonState&, util::Uuid, std::filesystem::path,
                                       protocol::ContextBundle&) -> async::Task<void> {
      co_return;
    };
    std::filesystem::create_directories(project_);
    test::write_file(project_ / "CLAUDE.md", "Use tabs.");
  }

  // Runs `body` while `donor` is connected to the stand-in; the donor, and
  // whatever `body` starts in the group, end with it.
  void with_donor(test::ScriptedDonor& donor,
                  const std::function<async::Task<void>(async::TaskGroup&)>& body) {
    runtime_.block_on([&]() -> async::Task<void> {
      co_await async::with_task_group(
          co_await asio::this_coro::executor, [&](async::TaskGroup& group) -> async::Task<void> {
            state_->set_background_tasks(group.spawner());
            group.spawn(donor.run());
            co_await async::run_blocking([&] { return standin_.delegations.wait_for_donors(1); });
            co_await body(group);
            state_->set_background_tasks({});
          });
    });
  }

  // One relay connection of this daemon, its frame tasks in `tasks`;
  // `ended` is set once it is over.
  async::Task<void> user_relay(async::TaskSpawner tasks,
                               std::shared_ptr<async::Event> ended = nullptr) {
    try {
      co_await run_user_relay_session({.relay_url = standin_.service.relay().url("/ws/user"),
                                       .access_token = "user-token",
                                       .state = state_,
                                       .handlers = handlers_,
                                       .tasks = std::move(tasks)});
    } catch (const std::exception&) {
    }
    if (ended) ended->set();
  }

  // Runs `body` while `donor` and this daemon's relay session are connected
  // to the stand-in; both end with it.
  void with_donor_and_user_relay(test::ScriptedDonor& donor,
                                 const std::function<async::Task<void>()>& body) {
    with_donor(donor, [&](async::TaskGroup& group) -> async::Task<void> {
      group.spawn(user_relay(group.spawner()));
      co_await body();
    });
  }

  // Submits as the IPC side does: the service's answer, then hold and stash.
  async::Task<util::Uuid> submit(std::string prompt) {
    const auto id = co_await start_delegation();
    co_await hand_over_submission(state_, id, {.prompt = std::move(prompt), .cwd = project_});
    co_return id;
  }

  // The service's delegation, counted and held here, before any prompt is
  // handed over (so nothing can reach the donor yet).
  async::Task<util::Uuid> start_delegation() {
    const http::RestClient client(standin_.service.base_url());
    const auto response = co_await client.post(
        "/delegations/daemon-submit",
        R"({"contentCategory":"GENERAL","inputTokens":3,"estimatedOutputTokens":9,)"
        R"("modelRequested":"PLATFORM_CHOICE","maxCoins":20})",
        {.bearer_token = "user-token"});
    EXPECT_EQ(response.status, 200) << response.body;
    const auto id =
        util::Uuid::parse(nlohmann::json::parse(response.body).at("id").get<std::string>());
    state_->delegations.hold(id);
    state_->delegation_started();
    co_return id;
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::FullServiceStandin standin_{/*opening_balance=*/100};
  test::ScopedEnv policy_key_{"ZEMBRIC_POLICY_PUBKEY", standin_.policy.public_key_b64()};
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
  core::X25519KeyPair vault_ = core::generate_x25519_key_pair();
  std::filesystem::path project_ = home() / "project";
  async::Runtime runtime_;
  test::LogCapture logs_;
  std::shared_ptr<UserDaemonState> state_ =
      std::make_shared<UserDaemonState>(standin_.service.base_url(), runtime_.executor());
  std::shared_ptr<DelegationFrameHandlers> handlers_ = std::make_shared<DelegationFrameHandlers>(
      state_, std::make_shared<const core::DeviceKeyPair>(core::load_or_create_device_key()));
};

TEST_F(DelegationFlowTest, SubmitMatchHandshakeEnvelopeResultAndDurableCopy) {
  test::ScriptedDonor donor{.relay_url = standin_.service.relay().url("/ws/donor")};
  std::optional<DelegationResult> result;
  util::Uuid id;
  with_donor_and_user_relay(donor, [&]() -> async::Task<void> {
    id = co_await submit("Explain the build.");
    result = co_await state_->delegations.await_result(id, 20s);
    for (int i = 0; i < 200 && !standin_.account.durable_result(id.to_string()); ++i) {
      co_await pause(50ms);
    }
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->result, "final answer");
  EXPECT_EQ(state_->delegations.peek_output(id, 0).text, "partial ");
  EXPECT_EQ(state_->delegation_phase(id), "done");

  // The donor opened what the user sealed.
  ASSERT_TRUE(donor.envelope.has_value());
  EXPECT_EQ(donor.envelope->task_id, id);
  EXPECT_EQ(donor.envelope->prompt, "Explain the build.");
  EXPECT_EQ(donor.envelope->max_turns, 0u);
  EXPECT_EQ(donor.envelope->mcp_config, nlohmann::json::object());
  ASSERT_TRUE(donor.envelope->context_bundle.has_value());
  EXPECT_EQ(donor.envelope->context_bundle->system_instructions.claude_md, "Use tabs.");
  EXPECT_EQ(donor.envelope->context_bundle->client.kind, "zembric-daemon");

  // The escrow copy holds the prompt alone, for the escrow key.
  const auto delegation = standin_.delegations.delegation(id.to_string());
  ASSERT_TRUE(delegation.has_value());
  const auto envelope_body = nlohmann::json::parse(delegation->envelope_body.value_or("{}"));
  const auto escrow_copy = core::open_box(
      util::decode_base64url(envelope_body.value("encryptedPromptEscrowB64", "")), escrow_);
  EXPECT_EQ(std::string(escrow_copy.begin(), escrow_copy.end()), "Explain the build.");

  // The durable copy opens with the user's vault key.
  const auto durable = standin_.account.durable_result(id.to_string());
  ASSERT_TRUE(durable.has_value());
  const auto opened = core::open_sealed_result_b64(vault_, *durable);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "final answer");

  // 2200 tokens cost 3 coins; the rest of the 20 held goes back.
  EXPECT_EQ(delegation->state, "COMPLETED");
  EXPECT_EQ(delegation->charged_coins, 3);
  EXPECT_EQ(standin_.wallet.balance(), 97);
  EXPECT_EQ(standin_.wallet.escrow(), 0);
  if (HasFailure()) {
    for (const auto& line : logs_.lines()) std::cerr << line;
  }
}

// A donor that no longer holds the delegation's key (it restarted, say)
// cannot open a warm chat's turn: it reports the failure to the service, and
// the user waiting for the turn hears it at once with the reason instead of
// waiting out its limit.
TEST_F(DelegationFlowTest, ATurnTheDonorCannotOpenFailsAtOnceWithTheReason) {
  test::ScriptedDonor donor{.relay_url = standin_.service.relay().url("/ws/donor"),
                            .service_url = standin_.service.base_url(),
                            .after_accept = test::ScriptedDonor::AfterAccept::lost_key};
  std::exception_ptr failure;
  util::Uuid id;
  with_donor_and_user_relay(donor, [&]() -> async::Task<void> {
    id = co_await start_delegation();
    // The delegation carries a chat session of this daemon.
    state_->chat_sessions.put("client-1", ChatSessionEntry{.history = {},
                                                           .pending_prompt = "p",
                                                           .chat_session_id = id,
                                                           .delegation_id = id,
                                                           .prompt_key = {},
                                                           .context_shape = std::nullopt});
    co_await hand_over_submission(state_, id, {.prompt = "which code was it?", .cwd = project_});
    try {
      co_await state_->delegations.await_result(id, 60s);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!failure) {
    for (const auto& line : logs_.lines()) std::cerr << line;
  }
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const DelegationFailure& e) {
    EXPECT_EQ(e.code(), "AGENT_FAILED");
    EXPECT_EQ(std::string(e.what()),
              "Task execution failed: no session key for delegation " + id.to_string());
  } catch (const std::exception&) {
    ADD_FAILURE() << util::error_chain_text(std::current_exception());
  }
  EXPECT_EQ(state_->delegation_phase(id), "failed");
}

// The user's relay connection drops while the donor works, and the donor
// answers before the user is back: the service keeps the result for it, and
// once reconnected the user takes it from there. The delegation ends
// answered and nothing of it stays held, here or in the wallet.
TEST_F(DelegationFlowTest, AnAnswerSentWhileTheUserWasAwayIsTakenOnceBackOnTheRelay) {
  test::ScriptedDonor donor{.relay_url = standin_.service.relay().url("/ws/donor"),
                            .before_answer = [&]() -> async::Task<void> {
                              co_await async::run_blocking([&] {
                                return standin_.delegations.wait_for_connections(0, 1, 20s);
                              });
                            }};
  std::optional<DelegationResult> result;
  util::Uuid id;
  with_donor(donor, [&](async::TaskGroup& group) -> async::Task<void> {
    auto* relay = &standin_.service.relay();
    EXPECT_NE(co_await async::run_blocking([relay] { return relay->next_peer(); }), nullptr);
    const auto first_ended = std::make_shared<async::Event>();
    group.spawn(user_relay(group.spawner(), first_ended));
    auto* user = co_await async::run_blocking([relay] { return relay->next_peer(); });
    if (user == nullptr) co_return;
    EXPECT_EQ(user->role(), test::RelayRole::user);

    id = co_await submit("Explain the build.");
    co_await async::run_blocking(
        [&] { return standin_.delegations.wait_for_state(id.to_string(), "RUNNING", 20s); });
    user->drop();
    co_await first_ended->wait();
    // The donor answers the service alone.
    const bool answered = co_await async::run_blocking([&] {
      return standin_.delegations.wait_for(
          id.to_string(), [](const auto& d) { return d.result_frame.has_value(); }, 20s);
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(state_->delegations.result(id).has_value());

    group.spawn(user_relay(group.spawner()));
    result = co_await state_->delegations.await_result(id, 20s);
  });
  if (!result) {
    for (const auto& line : logs_.lines()) std::cerr << line;
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->result, "final answer");
  EXPECT_EQ(state_->delegation_phase(id), "done");
  EXPECT_FALSE(state_->delegations.holds(id));
  EXPECT_EQ(state_->active_delegations.load(), 0u);
  EXPECT_EQ(standin_.delegations.delegation(id.to_string())->state, "COMPLETED");
  EXPECT_EQ(standin_.wallet.escrow(), 0);
}

TEST_F(DelegationFlowTest, TheServiceRoutesOnlyBetweenTheDelegationsPartiesAndRefundsAFailure) {
  const auto url = [&](std::string_view path) { return standin_.service.relay().url(path); };
  runtime_.block_on([&]() -> async::Task<void> {
    auto matched = co_await relay::connect_relay(url("/ws/donor"), "donor-token");
    co_await async::run_blocking([&] { return standin_.delegations.wait_for_donors(1); });
    auto other = co_await relay::connect_relay(url("/ws/donor"), "other-donor-token");
    auto user = co_await relay::connect_relay(url("/ws/user"), "user-token");
    co_await async::run_blocking([&] { return standin_.delegations.wait_for_donors(2); });

    // More than the wallet holds is refused before anything is matched.
    const http::RestClient client(standin_.service.base_url());
    const auto refused = co_await client.post("/delegations/daemon-submit",
                                              R"({"modelRequested":"m","maxCoins":1000})",
                                              {.bearer_token = "user-token"});
    EXPECT_EQ(refused.status, 402);

    const auto answer = co_await client.post("/delegations/daemon-submit",
                                             R"({"modelRequested":"m","maxCoins":20})",
                                             {.bearer_token = "user-token"});
    const auto id =
        util::Uuid::parse(nlohmann::json::parse(answer.body).at("id").get<std::string>());
    const auto state = co_await next_of<protocol::TaskStatePayload>(user.receiver);
    EXPECT_EQ(state ? state->state : "", "MATCHED");
    EXPECT_EQ(standin_.wallet.escrow(), 20);

    // A donor that was not matched cannot speak for the delegation.
    protocol::ToolCallPayload call;
    call.delegation_id = id;
    call.call_id = util::Uuid::v4();
    co_await relay::send_frame_to_relay(other.sender, protocol::Frame(call));
    const auto error = co_await next_of<protocol::RelayErrorFrame>(other.receiver);
    EXPECT_EQ(error ? error->code : "", "not_your_delegation");

    // The matched donor is known by its token, not by its connection: from a
    // connection it opened later, it still speaks for the delegation.
    auto again = co_await relay::connect_relay(url("/ws/donor"), "donor-token");
    co_await async::run_blocking([&] { return standin_.delegations.wait_for_donors(3); });
    co_await relay::send_frame_to_relay(again.sender, protocol::Frame(call));
    const auto relayed = co_await next_of<protocol::ToolCallPayload>(user.receiver);
    EXPECT_EQ(relayed ? relayed->call_id : util::Uuid(), call.call_id);

    // The matched donor goes away: the delegation fails, nothing is charged.
    { auto gone = std::move(matched); }
    { auto gone = std::move(again); }
    const auto failed = co_await next_of<protocol::TaskStatePayload>(user.receiver);
    EXPECT_EQ(failed ? failed->state : "", "FAILED");
  });
  EXPECT_EQ(standin_.wallet.escrow(), 0);
  EXPECT_EQ(standin_.wallet.balance(), 100);
  const auto delegation = standin_.delegations.delegation(standin_.delegations.delegation_ids()[0]);
  EXPECT_EQ(delegation->failure_code, "DONOR_DISCONNECTED");
}

}  // namespace
}  // namespace zembric::user
