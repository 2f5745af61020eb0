// The relay client against an independent WebSocket implementation
// (python3-websockets, tests/relay/data/ws_peer.py), so that it is not only
// checked against a server built on its own transport.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "relay/relay_client.hpp"
#include "relay/test_frames.hpp"
#include "support/inheritable_descriptors.hpp"
#include "support/log_capture.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"
#include "util/error.hpp"

// POSIX names this variable but leaves its declaration to the program. The peer is started with
// it, so it gets the environment this process has at that moment.
extern char** environ;

namespace zembric::relay {
namespace {

using namespace std::chrono_literals;
using testing::frame_from;
using testing::test_frame;

constexpr std::string_view kPeerToken = "peer-token";
// Kept as JSON text and decoded with frame_from() where it is compared, so a difference in spacing
// or key order on the wire does not matter.
constexpr std::string_view kPeerFrame =
    R"({"type":"relay_error","code":"pong_ok","message":"the peer saw its pong"})";

// The Python peer as a child process, stopped with the test.
class PythonPeer {
 public:
  // `extra` goes after the token on the peer's command line: the TLS test passes a certificate
  // path and a key path there, the other tests nothing. The constructor returns once the port is
  // known, so port() is never empty on a finished object.
  explicit PythonPeer(std::vector<std::string> extra) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(ZEMBRIC_TEST_DATA_DIR) + "/ws_peer.py",
                                  std::string(kPeerToken)};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of `args`, so `args` must be complete before this loop
    // and stay unchanged until the spawn. The null entry ends the array for the new program.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // Both ends close on exec. The copy that dup2 puts on the child's standard output does not
    // inherit that flag, so it is the one end the peer keeps.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself instead of -1. The parent's write end is closed
    // by now, so a child that exits early shows up as end of file below instead of silence until
    // the deadline.
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    // The first line is the port; the peer may take a moment to start.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out[0], POLLIN, 0};
      // Waiting in slices of 500 ms brings the loop back to its deadline check even if the child
      // prints nothing. A timeout and an interrupted poll both just go round again.
      if (::poll(&ready, 1, 500) <= 0) continue;
      char buffer[64];
      const auto got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // "40123\n" becomes "40123". If nothing was read, the result is empty and the next line
    // reports it.
    port_ = line.substr(0, line.find('\n'));
    if (port_.empty()) throw std::runtime_error("the Python peer did not start");
  }
  // The wait after the signal collects the child's exit status, so no zombie is left. It blocks
  // until the peer has really ended.
  ~PythonPeer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same process a second time.
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

class IndependentPeerTest : public test::LocalServiceTest {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "log: " << line;
    }
  }

  // Connects (on a socket no started program inherits), checks the peer's greeting (sent after it
  // saw the pong to its ping) as text and as binary, has a frame echoed, then hangs up.
  void exchange(const std::string& url) {
    runtime_.block_on([&]() -> async::Task<void> {
      RelayOptions options;
      // Python may be slow to answer on a busy machine, so the handshake gets a wide margin.
      options.limits.handshake = 20s;
      auto connection = co_await connect_relay(url, std::string(kPeerToken), options);
      // A program this process starts does not hold the connection.
      EXPECT_GE(test::open_sockets(), 1);
      // The check before this one matters here: with no socket open at all, an empty list of
      // inheritable ones would prove nothing.
      EXPECT_EQ(test::inheritable_sockets(), std::vector<std::string>{});
      const auto greeting = frame_from(kPeerFrame);
      EXPECT_EQ(co_await receive_relay_frame(connection.receiver), greeting);
      EXPECT_EQ(co_await receive_relay_frame(connection.receiver), greeting);
      co_await send_frame_to_relay(connection.sender, test_frame(7));
      EXPECT_EQ(co_await receive_relay_frame(connection.receiver), test_frame(7));
      // Assigning an empty sender drops the one sender this connection has. That ends the writer's
      // queue and closes the connection, which the receiver then reports as nullopt.
      connection.sender = RelaySender();
      EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
    });
    // The log is read after block_on has returned, when the exchange is over. The absence of
    // warnings also shows that an ordinary hang-up is not logged as an error.
    EXPECT_TRUE(logs_.contains("DEBUG", "relay ping received (4 bytes)"));
    EXPECT_TRUE(logs_.contains("INFO", "relay closed the connection"));
    EXPECT_TRUE(logs_.messages("WARN").empty());
  }

  // Declared before the runtime and so destroyed after it: the capture is still there while the
  // runtime shuts down.
  test::LogCapture logs_;
  async::Runtime runtime_;
};

TEST_F(IndependentPeerTest, ExchangesFramesOverPlainWebSocket) {
  PythonPeer peer({});
  exchange("http://127.0.0.1:" + peer.port() + "/ws/user");
}

TEST_F(IndependentPeerTest, ExchangesFramesOverTlsWithALocalCa) {
  // The certificate names localhost, so the URL below has to use that name and not 127.0.0.1.
  const auto pki = test::make_test_pki({"localhost"});
  test::TempDir dir;
  test::write_file(dir.path() / "ca.pem", pki.ca_certificate_pem);
  test::write_file(dir.path() / "server.pem", pki.server_certificate_pem);
  test::write_file(dir.path() / "server.key", pki.server_key_pem);
  PythonPeer peer({(dir.path() / "server.pem").string(), (dir.path() / "server.key").string()});
  // Set before exchange() connects, since the client must find the local CA by then. The peer is
  // already running and does not see this variable.
  test::ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
  exchange("https://localhost:" + peer.port() + "/ws/donor");
}

TEST_F(IndependentPeerTest, RefusedUpgradeNamesTheHttpStatus) {
  PythonPeer peer({});
  struct Case {
    std::string path;
    std::string token;
    std::string cause;
  };
  const Case cases[] = {
      {"/ws/elsewhere", std::string(kPeerToken), "HTTP error: 404 Not Found"},
      {"/ws/user", "wrong", "HTTP error: 401 Unauthorized"},
  };
  // One peer serves both cases, so the second also shows that it survives a refused upgrade.
  for (const auto& c : cases) {
    const auto url = "ws://127.0.0.1:" + peer.port() + c.path;
    std::vector<std::string> chain;
    runtime_.block_on([&]() -> async::Task<void> {
      try {
        co_await connect_relay(url, c.token);
      } catch (const std::exception& e) {
        chain = util::error_chain(e);
      }
    });
    // The chain runs from the outer context to the cause. Had the connect succeeded, the chain
    // would be empty and this comparison would fail.
    EXPECT_EQ(chain, (std::vector<std::string>{"WebSocket connect to " + url, c.cause}));
  }
}

}  // namespace
}  // namespace zembric::relay
