// The server against independent clients: socat, plain sockets, another
// user, and a server process that is killed.

#include "ipc/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/event.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/client.hpp"
#include "ipc_test_support.hpp"
#include "support/inheritable_descriptors.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::ipc::test {
namespace {

const std::string kStatusLine = R"({"jsonrpc":"2.0","id":1,"method":"status"})"
                                "\n";
const std::string kScriptedStatus =
    R"({"jsonrpc":"2.0","id":1,"result":{"coins_earned":0.0,"state":"running","tasks_completed":0,"tasks_in_flight":0,"uptime_secs":7,"version":"test"}})"
    "\n";

const std::string kAwaitLine =
    R"({"jsonrpc":"2.0","id":1,"method":"delegation.await_result","params":{"delegation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"
    "\n";

class ServerTest : public ::testing::Test {
 protected:
  // A handler whose delegation.await_result waits until its gate opens;
  // `entered` is ready once a call waits there.
  struct WaitingHandler {
    std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
    std::future<void> entered;
  };
  static WaitingHandler waiting_handler() {
    WaitingHandler waiting;
    waiting.handler->await_gate = std::make_shared<Gate>();
    waiting.handler->await_entered = std::make_shared<std::promise<void>>();
    waiting.entered = waiting.handler->await_entered->get_future();
    return waiting;
  }

  zembric::test::TempDir dir_;
  std::string socket_path_ = (dir_.path() / "zembric-helper.sock").string();
};

TEST_F(ServerTest, SocatGetsTwoAnswersInOrderOnOneConnection) {
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>());
  Socat socat(socket_path_);
  socat.send(R"({"jsonrpc":"2.0","id":"a","method":"idle_state"})"
             "\n"
             R"({"jsonrpc":"2.0","id":"b","method":"pause"})"
             "\n");
  socat.close_input();
  EXPECT_EQ(socat.read_to_end(),
            R"({"jsonrpc":"2.0","id":"a","result":{"active_delegations":0,"idle_since_secs":12}})"
            "\n"
            R"({"jsonrpc":"2.0","id":"b","result":null})"
            "\n");
  EXPECT_EQ(socat.wait(), 0);
}

TEST_F(ServerTest, LongWaitOnOneConnectionDoesNotDelayAnother) {
  auto [handler, entered] = waiting_handler();
  ServerThread server(socket_path_, handler);

  Socat waiting(socket_path_);
  waiting.send(kAwaitLine);
  ASSERT_EQ(entered.wait_for(kEventBound), std::future_status::ready);

  Socat status(socket_path_);
  status.send(kStatusLine);
  status.close_input();
  EXPECT_EQ(status.read_to_end(), kScriptedStatus);

  handler->await_gate->open();
  EXPECT_EQ(
      waiting.read_line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"completion_tokens":20,"duration_ms":1500,"exit_code":-1,"prompt_tokens":10,"result":"done","status":"ready"}})"
      "\n");
}

// A connection the server holds is closed in any program this process
// starts meanwhile (a hook, a relayed command): none of its sockets is
// inheritable.
TEST_F(ServerTest, AHeldConnectionIsNotInheritable) {
  auto [handler, entered] = waiting_handler();
  ServerThread server(socket_path_, handler);
  Socat waiting(socket_path_);
  waiting.send(kAwaitLine);
  ASSERT_EQ(entered.wait_for(kEventBound), std::future_status::ready);

  // The listener and the held connection at least.
  EXPECT_GE(zembric::test::open_sockets(), 2);
  EXPECT_EQ(zembric::test::inheritable_sockets(), std::vector<std::string>{});
  handler->await_gate->open();
  EXPECT_FALSE(waiting.read_line().empty());
}

TEST_F(ServerTest, SecondServerOnTheSameSocketFailsAndTheFirstKeepsServing) {
  ServerThread first(socket_path_, std::make_shared<ScriptedHandler>());
  try {
    ServerThread second(socket_path_, std::make_shared<ScriptedHandler>());
    FAIL() << "second server started";
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "creating named pipe " + socket_path_ +
                  ": Resource temporarily unavailable (os error 11).\n"
                  "Another zembric-daemon (donor/user/helper-internal) or the Zembric desktop "
                  "sidecar is already holding this pipe. Stop the other instance first:\n"
                  "  pgrep -a zembric-daemon\n"
                  "  kill <pid>\n"
                  "Then retry.");
  }
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

TEST_F(ServerTest, SocketIsPrivateAndGoesAwayWithTheServer) {
  {
    ServerThread server(socket_path_, std::make_shared<ScriptedHandler>());
    struct stat info {};
    ASSERT_EQ(::stat(socket_path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
}

// A mode's select drops the server when another branch ends first: the
// socket and the instance lock go with it.
TEST_F(ServerTest, ServerDroppedByASelectReleasesTheSocket) {
  using namespace boost::asio::experimental::awaitable_operators;
  async::Runtime runtime;  // the timer is changed from the other branch
  runtime.block_on([&]() -> async::Task<void> {
    boost::asio::steady_timer stop(co_await boost::asio::this_coro::executor);
    stop.expires_at(boost::asio::steady_timer::time_point::max());
    ServerOptions options;
    // Ends the wait whether it has begun or not.
    options.on_listening = [&] { stop.expires_at(boost::asio::steady_timer::time_point::min()); };
    const auto ended =
        co_await (serve_ipc(socket_path_, std::make_shared<ScriptedHandler>(), options) ||
                  stop.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    EXPECT_EQ(ended.index(), 1u);
  });
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
  ServerThread next(socket_path_, std::make_shared<ScriptedHandler>());
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

// A connection still open when the server loses its select ends with it:
// the client sees the end of the stream, not a server that is gone while a
// task still answers on its socket.
TEST_F(ServerTest, ServerDroppedByASelectEndsItsOpenConnections) {
  using namespace boost::asio::experimental::awaitable_operators;
  async::Runtime runtime;
  std::shared_ptr<RawConnection> client;
  runtime.block_on([&]() -> async::Task<void> {
    auto listening = std::make_shared<async::Event>();
    ServerOptions options;
    options.on_listening = [listening] { listening->set(); };
    auto connect_and_leave_open = [&]() -> async::Task<void> {
      co_await listening->wait();
      client = co_await async::run_blocking([path = socket_path_] {
        auto connection = std::make_shared<RawConnection>(path);
        connection->send(kStatusLine);
        EXPECT_EQ(connection->read_line(), kScriptedStatus);  // it is being served
        return connection;
      });
    };
    const auto ended =
        co_await (serve_ipc(socket_path_, std::make_shared<ScriptedHandler>(), options) ||
                  connect_and_leave_open());
    EXPECT_EQ(ended.index(), 1u);
  });
  ASSERT_TRUE(client);
  EXPECT_EQ(client->read_to_end(), "");
}

TEST_F(ServerTest, PathTooLongForASocketAddressIsAClearError) {
  const auto path = (dir_.path() / std::string(120, 's')).string();
  try {
    ServerThread server(path, std::make_shared<ScriptedHandler>());
    FAIL() << "server started";
  } catch (const util::Error& e) {
    EXPECT_EQ(util::error_chain(e),
              (std::vector<std::string>{"creating named pipe " + path,
                                        "local socket path " + path + " is too long (" +
                                            std::to_string(path.size()) + " bytes; at most 107)"}));
  }
}

// The server runs in a child process that the test kills like a crash.
TEST_F(ServerTest, NewServerStartsAfterTheFirstWasKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      async::Runtime runtime;
      ServerOptions options;
      options.on_listening = [fd = ready[1]] { (void)!::write(fd, "r", 1); };
      runtime.block_on(
          [&] { return serve_ipc(socket_path_, std::make_shared<ScriptedHandler>(), options); });
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  pollfd entry{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 20000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The dead server's socket is still there; nobody answers on it.
  EXPECT_TRUE(std::filesystem::exists(socket_path_));
  EXPECT_THROW(RawConnection{socket_path_}, util::OsError);

  ServerThread replacement(socket_path_, std::make_shared<ScriptedHandler>());
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

TEST_F(ServerTest, ConnectionOfAnotherUserIsClosedUnanswered) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>());
  // Open the file permissions on purpose: the peer check must stand alone.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(socket_path_, std::filesystem::perms(0666));
  Socat other(socket_path_, 65534);
  other.send(kStatusLine);
  other.close_input();
  EXPECT_EQ(other.read_to_end(), "");
  other.wait();
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

TEST_F(ServerTest, OnlyTheAllowedUserIdIsServed) {
  ServerOptions options;
  options.peer_user_id = ::getuid() + 1;
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>(), options);
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), "");
}

TEST_F(ServerTest, FaultyConnectionsEndAloneAndTheServerGoesOn) {
  ServerOptions options;
  options.max_line_bytes = 1024;
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>(), options);

  RawConnection{socket_path_};  // connects and leaves without a word

  RawConnection too_long(socket_path_);
  too_long.send(std::string(2000, ' '));
  EXPECT_EQ(too_long.read_to_end(), "");  // closed while our side is still open

  EXPECT_EQ(exchange_raw(socket_path_, "\xC3\x28\n" + kStatusLine), "");

  EXPECT_EQ(exchange_raw(socket_path_, std::string(1024, ' ') + "\n" + kStatusLine),
            kScriptedStatus);
}

// A follower the user stopped leaves while its call waits; the answer then
// finds nobody. That is a normal end, not an error of the daemon.
TEST_F(ServerTest, ClientThatLeavesBeforeItsAnswerIsNoError) {
  zembric::test::LogCapture log;
  auto [handler, entered] = waiting_handler();
  ServerThread server(socket_path_, handler);
  {
    RawConnection leaving(socket_path_);
    leaving.send(kAwaitLine);
    ASSERT_EQ(entered.wait_for(kEventBound), std::future_status::ready);
  }
  handler->await_gate->open();

  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  while (!log.contains("DEBUG", "IPC connection closed by the client before its answer") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.contains("DEBUG", "IPC connection closed by the client before its answer"));
  EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{});
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

// A handler whose context.take waits until it is cancelled; `entered` is
// ready once a call waits there, `ended` once that call has ended.
class TakingHandler : public ScriptedHandler {
 public:
  std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();

  async::Task<QuestionOutcome> context_take(ContextTakeParams) const override {
    struct Ended {
      std::shared_ptr<std::promise<void>> promise;
      ~Ended() { promise->set_value(); }
    } on_end{ended};
    entered->set_value();
    async::Event never;
    co_await never.wait();
    co_return QuestionOutcome{};
  }
};

// A question's take is held only for a client still there: the call ends
// when its client leaves, where another call would run on to its answer.
TEST_F(ServerTest, ACallHeldForItsCallerEndsWhenTheClientLeaves) {
  const auto handler = std::make_shared<TakingHandler>();
  auto entered = handler->entered->get_future();
  auto ended = handler->ended->get_future();
  ServerThread server(socket_path_, handler);
  {
    RawConnection leaving(socket_path_);
    leaving.send(
        R"({"jsonrpc":"2.0","id":1,"method":"context.take","params":{"confirm_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"
        "\n");
    ASSERT_EQ(entered.wait_for(kEventBound), std::future_status::ready);
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(ended.wait_for(kEventBound), std::future_status::ready);
  EXPECT_EQ(exchange_raw(socket_path_, kStatusLine), kScriptedStatus);
}

TEST_F(ServerTest, VeryLongRequestLineIsReadWhole) {
  ServerThread server(socket_path_, std::make_shared<ScriptedHandler>());
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"status","params":")" +
                           std::string(5 << 20, 'p') + "\"}\n";
  EXPECT_EQ(exchange_raw(socket_path_, line), kScriptedStatus);
}

TEST_F(ServerTest, ServesTheHelperHandlerToTheClientCall) {
  ServerThread server(
      socket_path_, std::make_shared<BasicIpcHandler>("0.4.15", std::chrono::steady_clock::now()));
  const auto response = run_task([&] {
    return call_daemon_ipc(socket_path_, ServingMode::helper_internal, "settings.get", nullptr);
  });
  EXPECT_EQ(
      response,
      nlohmann::json::parse(
          R"({"jsonrpc":"2.0","id":1,"result":{"content_categories_excluded":[],"max_concurrent":2}})"));
}

}  // namespace
}  // namespace zembric::ipc::test
