// The client call against missing, dead, busy, silent and scripted servers.

#include "ipc/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ipc_test_support.hpp"
#include "support/error_chain.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::ipc::test {
namespace {

using namespace std::chrono_literals;

int bound_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw util::OsError(errno);
  }
  return fd;
}

// A server of one connection that runs a script on it.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::function<void(int)> script)
      : listener_(bound_socket(path)) {
    ::listen(listener_, 4);
    thread_ = std::thread([this, script = std::move(script)] {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      script(connection);
      ::close(connection);
    });
  }
  ~FakeServer() {
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_;
  std::thread thread_;
};

std::string read_line_from(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

class ClientTest : public ::testing::Test {
 protected:
  nlohmann::json call(std::string method, nlohmann::json params, ClientTiming timing = {}) {
    return run_task(
        [&] { return call_daemon_ipc(socket_path_, ServingMode::user, method, params, timing); });
  }

  std::vector<std::string> failure_of(const std::function<void()>& action) {
    return zembric::test::failure_chain(action);
  }

  std::string connect_context() const {
    return "connecting to daemon named pipe " + socket_path_ +
           "\nIs `zembric-daemon --mode user` running?";
  }

  zembric::test::TempDir dir_;
  std::string socket_path_ = (dir_.path() / "zembric-helper-user.sock").string();
};

TEST_F(ClientTest, NoServerFailsAtOnceWithTheModeHint) {
  EXPECT_EQ(
      failure_of([&] { call("status", nullptr); }),
      (std::vector<std::string>{connect_context(), "No such file or directory (os error 2)"}));
}

TEST_F(ClientTest, SocketLeftByADeadServerFailsAtOnce) {
  ::close(bound_socket(socket_path_));
  EXPECT_EQ(failure_of([&] { call("status", nullptr); }),
            (std::vector<std::string>{connect_context(), "Connection refused (os error 111)"}));
}

TEST_F(ClientTest, BridgeCallNamesOnlyThePipe) {
  EXPECT_EQ(failure_of([&] {
              run_task([&] {
                return bridge_ipc_call(socket_path_, daemon_ipc_request("mcp.get_catalog", {}));
              });
            }),
            (std::vector<std::string>{"connecting to named pipe " + socket_path_,
                                      "No such file or directory (os error 2)"}));
}

TEST_F(ClientTest, WritesOneSortedRequestLineAndReturnsTheAnswerUnread) {
  std::string received;
  {
    FakeServer server(socket_path_, [&](int fd) {
      received = read_line_from(fd);
      // An error answer, no line feed, then the end of the stream.
      write_text(
          fd,
          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: x"}})");
    });
    EXPECT_EQ(
        call("shutdown", nlohmann::json::parse(R"({"b":[{"z":1,"y":2}],"a":null})")),
        nlohmann::json::parse(
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: x"}})"));
  }
  EXPECT_EQ(
      received,
      R"({"id":1,"jsonrpc":"2.0","method":"shutdown","params":{"a":null,"b":[{"y":2,"z":1}]}})"
      "\n");
}

TEST_F(ClientTest, NullParamsAreSentAsNull) {
  std::string received;
  {
    FakeServer server(socket_path_, [&](int fd) {
      received = read_line_from(fd);
      write_text(fd, "{}\n");
    });
    call("status", nullptr);
  }
  EXPECT_EQ(received, R"({"id":1,"jsonrpc":"2.0","method":"status","params":null})"
                      "\n");
}

TEST_F(ClientTest, ServerThatClosesWithoutAnsweringFailsParsing) {
  FakeServer server(socket_path_, [](int fd) { read_line_from(fd); });
  const auto chain = failure_of([&] { call("status", nullptr); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "parsing IPC response");
}

TEST_F(ClientTest, AnswerThatIsNotUtf8FailsReading) {
  FakeServer server(socket_path_, [](int fd) {
    read_line_from(fd);
    write_text(fd, "\"\xFF\"\n");
  });
  EXPECT_EQ(
      failure_of([&] { call("status", nullptr); }),
      (std::vector<std::string>{"reading IPC response", "stream did not contain valid UTF-8"}));
}

TEST_F(ClientTest, FiveMegabyteAnswerIsReadWhole) {
  auto handler = std::make_shared<ScriptedHandler>();
  handler->peek_output_bytes = 5 << 20;
  ServerThread server(socket_path_, handler);
  const auto response =
      call("delegation.peek_output", {{"delegation_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}});
  EXPECT_EQ(response["result"]["output"].get<std::string>().size(), std::size_t{5} << 20);
  EXPECT_EQ(response["result"]["next_offset"], 5 << 20);
}

// A listener whose queue holds one pending connection, filled by the test:
// every further connection is refused as busy until the test accepts.
class BusyServer {
 public:
  explicit BusyServer(const std::string& path) : listener_(bound_socket(path)) {
    ::listen(listener_, 0);
    filler_ = std::make_unique<RawConnection>(path);
  }
  ~BusyServer() { ::close(listener_); }
  int accept() { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int listener_;
  std::unique_ptr<RawConnection> filler_;
};

TEST_F(ClientTest, BusyServerIsRetriedUntilTheDeadline) {
  BusyServer server(socket_path_);
  int waits = 0;
  // A deadline long enough for two retries however busy the machine is.
  ClientTiming timing{2s, 20ms, [&] { ++waits; }};
  EXPECT_EQ(failure_of([&] { call("status", nullptr, timing); }),
            (std::vector<std::string>{connect_context(),
                                      "Resource temporarily unavailable (os error 11)"}));
  EXPECT_GE(waits, 2);
}

TEST_F(ClientTest, BusyServerThatFreesUpInTimeIsReached) {
  BusyServer server(socket_path_);
  std::promise<void> busy_seen;
  bool reported = false;
  ClientTiming timing{20s, 20ms, [&] {
                        if (!std::exchange(reported, true)) busy_seen.set_value();
                      }};
  std::thread frees([&] {
    busy_seen.get_future().wait();
    ::close(server.accept());  // the filler leaves the queue
    const int connection = server.accept();
    read_line_from(connection);
    write_text(connection, R"({"jsonrpc":"2.0","id":1,"result":"late"})"
                           "\n");
    ::close(connection);
  });
  const auto response = call("status", nullptr, timing);
  frees.join();
  EXPECT_EQ(response["result"], "late");
}

}  // namespace
}  // namespace zembric::ipc::test
