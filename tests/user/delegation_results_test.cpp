// Streamed pieces and final results of delegations: how they are opened,
// kept, evicted and handed to a waiting client.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async/task_group.hpp"
#include "core/session_crypto.hpp"
#include "support/log_capture.hpp"
#include "user/delegation_store.hpp"
#include "user/result_handlers.hpp"
#include "user_ipc_fixture.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

namespace asio = async::asio;
using namespace std::chrono_literals;

using testing::fixed_key;
using testing::sealed;

// Tests feed payloads straight into the frame handlers, with no relay connection, and then look at
// the state that the handlers share with the waiting side.
class DelegationResultsTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so the checks after a call see the final state, and
  // bodies may capture locals of the test by reference.
  void run(std::function<async::Task<void>()> body) { runtime_.block_on(std::move(body)); }

  // Declared before state_, which takes its executor. Members are destroyed in reverse order, so
  // the handlers and the state go before the runtime they depend on.
  async::Runtime runtime_;
  test::LogCapture logs_;
  std::shared_ptr<UserDaemonState> state_ =
      std::make_shared<UserDaemonState>("http://x", runtime_.executor());
  DelegationFrameHandlers handlers_{state_};
  util::Uuid id_ = util::Uuid::v4();
};

// The test body parks in await_result while a spawned task delivers the result through the
// handler. The 20 seconds are only an upper limit; a passing run does not use them up.
TEST_F(DelegationResultsTest, ResultOpensWakesTheWaiterAndEndsTheDelegation) {
  const auto key = fixed_key(7);
  state_->delegations.set_session_key(id_, key);
  state_->delegations.hold(id_);
  // Raises the active count to 1, so the 0 checked at the end shows that the result took it down
  // again.
  state_->delegation_started();
  run([&]() -> async::Task<void> {
    auto& store = state_->delegations;
    // The waiter is registered before the result arrives.
    async::TaskGroup deliver(co_await asio::this_coro::executor);
    // Named: the closure must outlive the task it starts.
    auto work1 = [&]() -> async::Task<void> {
      protocol::TaskResultPayload payload;
      payload.delegation_id = id_;
      payload.encrypted_envelope = sealed(*key, "the answer");
      // A non-zero exit code ends the delegation in phase "failed", yet the text, the code and the
      // token count still reach the waiter as an ordinary result.
      payload.exit_code = 1;
      payload.prompt_tokens = 5;
      co_await handlers_.task_result(payload);
    };
    deliver.spawn(work1());
    const auto got = co_await store.await_result(id_, 20s);
    // The group has to be finished before work1 and the locals it refers to leave their scope.
    co_await deliver.stop();
    EXPECT_TRUE(got.has_value());
    // The ASSERT macros expand to a plain return, which a coroutine may not contain, so a missing
    // result is checked with EXPECT and left with co_return.
    if (!got) co_return;
    EXPECT_EQ(got->result, "the answer");
    EXPECT_EQ(got->exit_code, 1);
    EXPECT_EQ(got->prompt_tokens, 5u);
    // Kept for later calls, which answer at once.
    EXPECT_EQ(co_await store.await_result(id_, 0ms), got);
  });
  EXPECT_EQ(state_->delegation_phase(id_), "failed");
  EXPECT_EQ(state_->active_delegations.load(), 0u);
  EXPECT_EQ(state_->delegations.session_key(id_), nullptr);  // one-shot: the key is gone
  // No piece was streamed here: the final result alone marks the output as done.
  EXPECT_TRUE(state_->delegations.peek_output(id_, 0).done);
  EXPECT_TRUE(logs_.contains("INFO", "task result decrypted"));
}

// The handler throws, and the waiter must receive the same error chain instead of running into its
// time limit. Both texts are taken inside the catch blocks, where current_exception still refers
// to the error, and are compared after the run.
TEST_F(DelegationResultsTest, AResultThatDoesNotOpenWakesTheWaiterWithTheFailure) {
  const auto key = fixed_key(7);
  const auto other = fixed_key(8);
  struct Case {
    const char* name;
    bool has_key;
    std::string envelope;
    std::string error;  // the whole chain
  };
  // The rows fail at successive steps: finding the key, decoding base64url, opening the envelope,
  // and checking the text for UTF-8. In "short" the 24 bytes decode well, so it is the opening
  // that refuses them.
  const std::vector<Case> cases{
      {"no_key", false, sealed(*key, "x"),
       "TaskResult for delegation {} has no session key — handshake never completed?"},
      {"padded", true, sealed(*key, "x") + "==", "base64url decoding result envelope"},
      {"other_key", true, sealed(*other, "x"),
       "opening result envelope under session key: decryption failed — authentication tag "
       "mismatch"},
      {"short", true, util::encode_base64url(std::string(24, 'a')),
       "opening result envelope under session key: ciphertext too short"},
      {"not_utf8", true, sealed(*key, "\xff\xfe"), "decrypted result is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is shared by the rows, and keys, failures and output are stored by delegation, so
    // each row needs an id of its own.
    const auto id = util::Uuid::v4();
    if (c.has_key) state_->delegations.set_session_key(id, key);
    std::string waiter_error;
    std::string handler_error;
    run([&]() -> async::Task<void> {
      async::TaskGroup deliver(co_await asio::this_coro::executor);
      // Named: the closure must outlive the task it starts.
      auto work2 = [&]() -> async::Task<void> {
        protocol::TaskResultPayload payload;
        payload.delegation_id = id;
        payload.encrypted_envelope = c.envelope;
        try {
          co_await handlers_.task_result(payload);
        } catch (const std::exception& e) {
          handler_error = util::error_chain_text(std::current_exception());
        }
      };
      deliver.spawn(work2());
      try {
        co_await state_->delegations.await_result(id, 20s);
      } catch (const std::exception& e) {
        waiter_error = util::error_chain_text(std::current_exception());
      }
      co_await deliver.stop();
    });
    // A copy, because the rows are const. Only the "no_key" text holds a {} to be filled with the
    // id of this run.
    auto expected = c.error;
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, id.to_string());
    }
    // Only the start is compared, which leaves room for the detail that lower layers append. The
    // waiter's text must then equal the handler's in full, so an await_result that returned
    // normally would show up as an empty string.
    EXPECT_TRUE(handler_error.starts_with(expected)) << handler_error;
    EXPECT_EQ(waiter_error, handler_error);
    EXPECT_TRUE(state_->delegations.peek_output(id, 0).done);
    EXPECT_EQ(state_->delegations.result(id), std::nullopt);
    // The delegation is over: its key goes as with a readable result.
    EXPECT_EQ(state_->delegations.session_key(id), nullptr);
  }
}

TEST_F(DelegationResultsTest, TheOldestResultIsEvictedWithItsOutput) {
  auto& store = state_->delegations;
  std::vector<util::Uuid> ids;
  // Fills the store exactly to its limit, oldest first. The use of ids[5] further down needs
  // kKeptResults to be at least 6.
  for (std::size_t n = 0; n < kKeptResults; ++n) {
    ids.push_back(util::Uuid::v4());
    store.append_output(ids.back(), "piece");
    // Makes done true for every id, so the false found later for ids[0] proves that its output
    // record was dropped and not merely emptied.
    store.mark_finished(ids.back());
    store.deliver(ids.back(), DelegationResult{.result = std::to_string(n)});
  }
  // A repeated delivery replaces without evicting; a new one evicts the oldest.
  store.deliver(ids[5], DelegationResult{.result = "again"});
  EXPECT_EQ(store.result_count(), kKeptResults);
  store.deliver(util::Uuid::v4(), DelegationResult{.result = "new"});
  EXPECT_EQ(store.result_count(), kKeptResults);
  EXPECT_EQ(store.result(ids[0]), std::nullopt);
  EXPECT_EQ(store.peek_output(ids[0], 0).next_offset, 0u);
  EXPECT_FALSE(store.peek_output(ids[0], 0).done);
  EXPECT_EQ(store.result(ids[5])->result, "again");
  // The second oldest still has its output, so just one delegation was evicted and the repeated
  // delivery for ids[5] cost none.
  EXPECT_EQ(store.peek_output(ids[1], 0).text, "piece");
}

TEST_F(DelegationResultsTest, AWaitEndsByTimeOutOrByAFailureSeenEarlier) {
  auto& store = state_->delegations;
  run([&]() -> async::Task<void> {
    // Running out of time is an empty optional, not an exception, and it leaves the delegation
    // open to the later waits.
    EXPECT_EQ(co_await store.await_result(id_, 1ms), std::nullopt);
    // A failure before anyone waited is not lost on a later wait.
    store.fail(id_, std::make_exception_ptr(util::Error("delegation expired")));
    try {
      co_await store.await_result(id_, 20s);
      // Without this line an await_result that returned normally would pass unnoticed, since the
      // only other check sits in the catch block.
      ADD_FAILURE() << "the failure was not reported";
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "delegation expired");
    }
    // A result that comes after all wins.
    store.deliver(id_, DelegationResult{.result = "late"});
    const auto late = co_await store.await_result(id_, 20s);
    EXPECT_EQ(late ? late->result : "", "late");
  });
}

// Two delegations are fed in turn, one with a session key and one without, to show that the
// presence of a key decides which pieces count. A piece that is refused does not end the stream,
// so "world" directly follows "Hello, ".
TEST_F(DelegationResultsTest, StreamedPiecesOpenUnderTheKeyAndClearTextOnlyWithoutOne) {
  const auto key = fixed_key(3);
  const auto keyless = util::Uuid::v4();
  state_->delegations.set_session_key(id_, key);
  const auto chunk = [](util::Uuid id, std::string text, bool encrypted, bool last) {
    protocol::TaskTokenPayload payload;
    payload.delegation_id = id;
    payload.text = std::move(text);
    payload.encrypted = encrypted;
    payload.is_last = last;
    return payload;
  };
  run([&]() -> async::Task<void> {
    co_await handlers_.task_token(chunk(id_, sealed(*key, "Hello, "), true, false));
    co_await handlers_.task_token(chunk(id_, "injected", false, false));  // not from the donor
    co_await handlers_.task_token(chunk(id_, sealed(*fixed_key(4), "bad"), true, false));
    co_await handlers_.task_token(chunk(id_, sealed(*key, "world"), true, false));
    co_await handlers_.task_token(chunk(id_, "", false, true));  // the donor's end marker
    co_await handlers_.task_token(chunk(keyless, "plain", false, false));
    co_await handlers_.task_token(chunk(keyless, sealed(*key, "sealed"), true, true));
  });
  const auto out = state_->delegations.peek_output(id_, 0);
  EXPECT_EQ(out.text, "Hello, world");
  EXPECT_TRUE(out.done);
  // "Hello, " is 7 characters long, so reading from offset 7 returns just the second piece.
  EXPECT_EQ(state_->delegations.peek_output(id_, 7).text, "world");
  const auto plain = state_->delegations.peek_output(keyless, 0);
  EXPECT_EQ(plain.text, "plain");
  EXPECT_TRUE(plain.done);  // the last mark holds although its piece did not open
  // Of the seven frames three are skipped: clear text where a key exists, a piece sealed with key
  // 4 instead of 3, and a sealed piece where no key exists. The empty clear-text end marker gives
  // no warning.
  EXPECT_EQ(logs_.messages("WARN"),
            std::vector<std::string>(3, "failed to open streamed chunk — skipping"));
}

}  // namespace
}  // namespace zembric::user
