// The typed client call against the real server: each method's result record
// is the result the daemon wrote, and an error answer is the daemon's own
// message.

#include <gtest/gtest.h>

#include <functional>

#include "ipc/basic_handler.hpp"
#include "ipc/call.hpp"
#include "ipc/jsonrpc.hpp"
#include "ipc_test_support.hpp"
#include "platform/local_stream_socket.hpp"
#include "support/temp_home.hpp"

namespace zembric::ipc::test {
namespace {

// Checks the client's calls against a server on a socket in a temporary directory, and the two
// functions that take a parsed response apart. The fixture makes each call twice, typed and
// untyped, and compares the typed record written back as JSON with the untyped result member. An
// error answer is followed both ways: the typed call throws it, the raw call returns it. The time
// limit test puts a silent listener in the server's place, and the last two tests work on JSON
// text alone.
DelegationSubmitParams submit_params() {
  DelegationSubmitParams params;
  params.prompt = "p";
  params.model_requested = "m";
  return params;
}

ChatSessionSendParams chat_params() {
  ChatSessionSendParams params;
  params.client_session_id = "c";
  params.prompt = "p";
  params.model_requested = "m";
  return params;
}

class TypedCallTest : public ::testing::Test {
 protected:
  // The result member of the same call made untyped.
  nlohmann::json raw_result(std::string_view name, nlohmann::json params) {
    // at() throws when the response has no result member, so an error answer stops the test
    // instead of passing for a null result.
    return run_task([&] {
             return call_daemon_ipc(socket_path_, ServingMode::user, std::string(name), params);
           })
        .at("result");
  }

  // The typed call's result written back, beside the untyped call's result.
  template <class Method>
  void expect_same_result(typename Method::Params params = {}) {
    SCOPED_TRACE(Method::name);
    const auto typed =
        run_task([&] { return call<Method>(socket_path_, ServingMode::user, params); });
    nlohmann::json written;
    // These two result types are spelled out by hand, null and {}, so for them the typed half only
    // proves that the call returned without throwing.
    if constexpr (std::is_same_v<typename Method::Result, Done>) {
      written = nullptr;
    } else if constexpr (std::is_same_v<typename Method::Result, Acknowledged>) {
      written = nlohmann::json::object();
    } else {
      written = json::write_value(typed);
    }
    // Stays null for a method without parameters, and the untyped call then passes null.
    nlohmann::json params_value;
    if constexpr (!std::is_same_v<typename Method::Params, NoParams>) {
      params_value = json::write_value(params);
    }
    // The handler has now been called twice, so this suits only methods that answer the same both
    // times; a second shutdown, for one, is answered with an error.
    EXPECT_EQ(written, raw_result(Method::name, params_value));
  }

  zembric::test::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  std::string socket_path_ = (dir_.path() / "zembric-helper-user.sock").string();
};

TEST_F(TypedCallTest, ResultsAreTheRecordsTheDaemonWrote) {
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>());
  expect_same_result<method::Status>();
  expect_same_result<method::Pause>();
  expect_same_result<method::RecentTasks>();
  expect_same_result<method::SettingsGet>();
  expect_same_result<method::SettingsSet>(fixed_daemon_settings());
  expect_same_result<method::ChatSessionEnd>();
  // With a wait of 0 the scripted handler has no prompt to give, so this compares the empty form
  // of the result.
  expect_same_result<method::PermissionNextPending>({.timeout_ms = 0, .asker_id = std::nullopt});
  expect_same_result<method::ChatSessionSend>(chat_params());
  expect_same_result<method::IdleStateQuery>();
}

TEST_F(TypedCallTest, AnErrorAnswerIsTheDaemonsMessage) {
  ServerThread server(
      socket_path_, std::make_shared<BasicIpcHandler>("0.4.15", std::chrono::steady_clock::now()));
  struct Case {
    // Dropping the typed result gives calls of different methods one signature. The lambdas are
    // coroutines that reach their captures through the closure, so the closure has to outlive the
    // run; the vector keeps it.
    std::function<async::Task<void>()> call;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases{
      {[&]() -> async::Task<void> {
         co_await call<method::DelegationSubmit>(socket_path_, ServingMode::user, submit_params());
       },
       kInternalError,
       "delegation.submit failed: delegation.submit is only available in user mode"},
      {[&]() -> async::Task<void> {
         co_await call<method::Shutdown>(socket_path_, ServingMode::user);
       },
       kInternalError, "shutdown failed: shutdown not supported in this mode"},
  };
  for (const auto& c : cases) {
    try {
      run_task([&]() -> async::Task<int> {
        co_await c.call();
        co_return 0;
      });
      // Does not return, unlike FAIL(), so the remaining cases still run. An exception other than
      // IpcRemoteError is not caught here and ends the test.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const IpcRemoteError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(TypedCallTest, TheRawCallHandsBackTheAnswerAsItCame) {
  ServerThread server(
      socket_path_, std::make_shared<BasicIpcHandler>("0.4.15", std::chrono::steady_clock::now()));
  const auto refused = run_task([&] {
    // The id is not a UUID, so the daemon refuses the parameters; the raw call reports that in its
    // answer and does not throw.
    return call_raw<method::DelegationPeekOutput>(socket_path_, ServingMode::user,
                                                  {{"delegation_id", "not-an-id"}});
  });
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kInvalidParams);
  EXPECT_FALSE(refused.result);
  const auto answered = run_task(
      [&] { return call_raw<method::IdleStateQuery>(socket_path_, ServingMode::user, nullptr); });
  EXPECT_FALSE(answered.error);
  EXPECT_EQ(answered.result, raw_result(method::IdleStateQuery::name, nullptr));
}

// The donor mode is passed only so that the message can be seen to name the mode it was given; the
// listener must stay in scope until the call has failed.
TEST_F(TypedCallTest, PastTheTimeLimitTheCallFailsNamingTheMode) {
  // Accepts the connection and never answers.
  const auto listener = platform::listen_local_stream_socket(socket_path_, 4);
  CallOptions bounded;
  bounded.limit = std::chrono::milliseconds(30);
  const auto failure = zembric::test::failure_of([&]() -> async::Task<bool> {
    co_await call_raw<method::Status>(socket_path_, ServingMode::donor, nullptr, bounded);
    co_return true;
  });
  ASSERT_NE(failure, nullptr);
  // The chain runs from the outermost message to its cause, so front() is what the caller sees
  // first.
  EXPECT_EQ(util::error_chain(failure).front(), "donor daemon did not answer within 30 ms");
}

TEST(RawAnswerOf, SplitsTheResponseIntoItsMembers) {
  struct Case {
    const char* response;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<nlohmann::json> result;
  };
  // A nullptr in the last column is a result that is present and null, while std::nullopt means no
  // result member at all. An error member of the wrong shape still counts as an error: 7 gives
  // code 0 and no message, and a result beside an error is kept.
  const std::vector<Case> cases{
      {R"({"id":1,"result":null})", std::nullopt, std::nullopt, nullptr},
      {R"({"id":1,"result":{"a":1}})", std::nullopt, std::nullopt, nlohmann::json{{"a", 1}}},
      {R"({"id":1,"error":{"code":-32601,"message":"no"}})", -32601, "no", std::nullopt},
      {R"({"id":1,"error":7})", 0, std::nullopt, std::nullopt},
      {R"({"id":1,"error":{"message":3},"result":2})", 0, std::nullopt, 2},
      {R"({"id":1})", std::nullopt, std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    const auto answer = raw_answer_of(nlohmann::json::parse(c.response));
    EXPECT_EQ(answer.error.has_value(), c.code.has_value());
    // Guards the dereferences; a mismatch in presence has already been reported above.
    if (answer.error && c.code) {
      EXPECT_EQ(answer.error->code, *c.code);
      EXPECT_EQ(answer.error->message, c.message);
    }
    EXPECT_EQ(answer.result, c.result);
  }
}

// A null result is a valid answer and must not be mistaken for a missing one, which throws.
TEST(IpcResultOf, ResponsesWithoutResultOrErrorAreFaults) {
  EXPECT_EQ(ipc_result_of(nlohmann::json::parse(R"({"id":1,"result":null})")), nullptr);
  for (const char* text : {R"({"id":1})", "[]", "null"}) {
    EXPECT_THROW(ipc_result_of(nlohmann::json::parse(text)), util::Error) << text;
  }
  // An error object without a message still throws with its code, and a fixed text fills the gap.
  try {
    ipc_result_of(nlohmann::json::parse(R"({"id":1,"error":{"code":-32601}})"));
    ADD_FAILURE();
  } catch (const IpcRemoteError& error) {
    EXPECT_EQ(error.code(), -32601);
    EXPECT_STREQ(error.what(), "unknown error");
  }
}

}  // namespace
}  // namespace zembric::ipc::test
