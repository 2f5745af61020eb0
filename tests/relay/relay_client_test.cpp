// The relay client against the relay stand-in: connecting, refusals, TLS,
// frames both ways, keepalive, and how a connection ends.

#include "relay/relay_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "relay/test_frames.hpp"
#include "support/log_capture.hpp"
#include "support/relay_standin.hpp"
#include "support/service_standin.hpp"
#include "util/error.hpp"

namespace zembric::relay {
namespace {

using namespace std::chrono_literals;
using testing::frame_json;
using testing::test_frame;
using Clock = std::chrono::steady_clock;
using test::RelayEvent;

// Besides authenticating, this is the text that two tests search the captured log for, so it
// should not occur in an ordinary log message.
constexpr std::string_view kToken = "relay-test-token";

class RelayClientTest : public test::LocalServiceTest {
 protected:
  // Long keepalive so pings appear only where a test asks for them.
  static RelayOptions quiet_options() {
    RelayOptions options;
    // A test that wants pings lowers this itself. The handshake limit below is likewise a default
    // that tests shorten to see a timeout.
    options.keepalive_period = 1h;
    options.limits.handshake = 10s;
    return options;
  }

  // Blocks until the coroutine has finished, which is why bodies may capture the test's locals by
  // reference.
  void run(std::function<async::Task<void>()> body) { runtime_.block_on(std::move(body)); }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "log: " << line;
    }
  }

  // The error chain of a connect attempt that must fail.
  std::vector<std::string> connect_failure(std::string url, std::string token,
                                           RelayOptions options) {
    // Stays empty if the connect succeeds. The failure is then recorded here, and a caller
    // comparing the chain reports a mismatch as well.
    std::vector<std::string> chain;
    run([&]() -> async::Task<void> {
      try {
        co_await connect_relay(url, token, options);
        ADD_FAILURE() << "connected to " << url;
      } catch (const std::exception& e) {
        chain = util::error_chain(e);
      }
    });
    return chain;
  }

  test::LogCapture logs_;
  async::Runtime runtime_;
};

TEST_F(RelayClientTest, ConnectsWithTheBearerTokenOnEitherPathAndUrlForm) {
  test::RelayStandin standin;
  struct Case {
    std::string url;
    std::string ws_url;
    test::RelayRole role;
  };
  const auto port = std::to_string(standin.port());
  // The http form is rewritten to ws, and the log shows the rewritten URL; the ws form stays as it
  // is.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/ws/user", "ws://127.0.0.1:" + port + "/ws/user",
       test::RelayRole::user},
      {"ws://localhost:" + port + "/ws/donor", "ws://localhost:" + port + "/ws/donor",
       test::RelayRole::donor},
  };
  for (const auto& c : cases) {
    run([&]() -> async::Task<void> {
      auto connection = co_await connect_relay(c.url, std::string(kToken), quiet_options());
      // next_peer() is an ordinary call and not a coroutine, so run_blocking carries it and the
      // coroutine awaits the result.
      auto* peer = co_await async::run_blocking([&] { return standin.next_peer(); });
      // The ASSERT macros leave a function with a plain return, which a coroutine may not contain.
      // Bodies therefore use EXPECT and then test the pointer themselves.
      EXPECT_NE(peer, nullptr);
      if (peer) EXPECT_EQ(peer->role(), c.role);
    });
    EXPECT_TRUE(logs_.contains("INFO", "connected to relay at " + c.ws_url));
  }
  const auto upgrades = standin.upgrades();
  // Has to be an ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].target, "/ws/user");
  EXPECT_EQ(upgrades[1].target, "/ws/donor");
  for (const auto& upgrade : upgrades) EXPECT_EQ(upgrade.authorization, "Bearer relay-test-token");
  // Loopback: no warning about a token in the clear.
  EXPECT_TRUE(logs_.messages("WARN").empty());
}

TEST_F(RelayClientTest, UnusableUrlOrTokenFailsBeforeAnyTraffic) {
  test::RelayStandin standin;
  const auto port = std::to_string(standin.port());
  struct Case {
    std::string url;
    std::string token;
    std::vector<std::string> chain;
  };
  // The scheme comparison is case sensitive, so "HTTPS" is refused just like "ftp". A line break
  // in the token would otherwise start a second header; that chain has one entry, which does not
  // quote the token.
  const Case cases[] = {
      {"HTTPS://127.0.0.1:" + port + "/ws/user",
       std::string(kToken),
       {"building WS request for HTTPS://127.0.0.1:" + port + "/ws/user",
        "URL scheme is not ws or wss"}},
      {"ftp://127.0.0.1:" + port,
       std::string(kToken),
       {"building WS request for ftp://127.0.0.1:" + port, "URL scheme is not ws or wss"}},
      {"http://127.0.0.1:" + port + "/ws/user",
       "relay-test-token\nX-Evil: 1",
       {"formatting authorization header"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_failure(c.url, c.token, quiet_options()), c.chain) << c.url;
  }
  // Counts TCP connections and not upgrades, so zero means the client failed before it even
  // connected.
  EXPECT_EQ(standin.accepted_connections(), 0u);
}

TEST_F(RelayClientTest, RefusedUpgradeNamesTheHttpStatus) {
  struct Case {
    std::string path;
    std::string token;
    std::optional<std::pair<unsigned, std::string>> scripted;
    std::string cause;
  };
  const Case cases[] = {
      {"/ws/user", std::string(kToken), std::pair<unsigned, std::string>{404, "Not Found"},
       "HTTP error: 404 Not Found"},
      {"/ws/user", std::string(kToken),
       std::pair<unsigned, std::string>{503, "Service Unavailable"},
       "HTTP error: 503 Service Unavailable"},
      {"/ws/elsewhere", std::string(kToken), std::nullopt, "HTTP error: 404 Not Found"},
      {"/ws/donor", "wrong-token", std::nullopt, "HTTP error: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    test::RelayStandin standin;
    if (c.scripted) standin.refuse_upgrades(c.scripted->first, c.scripted->second);
    const auto url = standin.url(c.path);
    EXPECT_EQ(connect_failure(url, c.token, quiet_options()),
              (std::vector<std::string>{"WebSocket connect to " + url, c.cause}));
  }
}

TEST_F(RelayClientTest, PeerThatNeverUpgradesFailsWithinTheHandshakeLimit) {
  test::RelayStandin standin;
  // The TCP connection is still accepted, but the upgrade gets no answer. The wait is therefore in
  // the handshake and not in the connect.
  standin.stall_connections();
  auto options = quiet_options();
  options.limits.handshake = 300ms;
  const auto url = standin.url("/ws/user");
  const auto started = Clock::now();
  EXPECT_EQ(connect_failure(url, std::string(kToken), options),
            (std::vector<std::string>{"WebSocket connect to " + url, "timed out after 300 ms"}));
  // Wide enough for a busy machine, yet below the 10 s of quiet_options(), so passing also shows
  // that the 300 ms set here were the limit in force.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(standin.accepted_connections(), 1u);
}

TEST_F(RelayClientTest, ServiceStandinServesRestAndRelayOnOnePort) {
  test::ServiceStandin service;
  // The relay half would refuse this path with 404. Answering 409 makes it visible which half
  // handled the request.
  service.on("GET", "/ws/elsewhere", test::StandinResponse::text(409, "rest half"));
  run([&]() -> async::Task<void> {
    const auto base = "ws://127.0.0.1:" + std::to_string(service.port());
    auto user = co_await connect_relay(base + "/ws/user", std::string(kToken), quiet_options());
    auto donor = co_await connect_relay(base + "/ws/donor", std::string(kToken), quiet_options());
    auto* first = co_await async::run_blocking([&] { return service.relay().next_peer(); });
    auto* second = co_await async::run_blocking([&] { return service.relay().next_peer(); });
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    // Which of the two next_peer() hands out first is not relied on: the roles decide. If `first`
    // is the donor, `second` becomes the user peer and `first` the donor peer.
    auto* user_peer = first->role() == test::RelayRole::user ? first : second;
    auto* donor_peer = first == user_peer ? second : first;
    service.relay().pair(*user_peer, *donor_peer);
    co_await send_frame_to_relay(user.sender, test_frame(1));
    EXPECT_EQ(co_await receive_relay_frame(donor.receiver), test_frame(1));
  });
  // Anything else on the same port reaches the REST handlers, upgrades too.
  EXPECT_EQ(connect_failure("ws://127.0.0.1:" + std::to_string(service.port()) + "/ws/elsewhere",
                            std::string(kToken), quiet_options())
                .back(),
            "HTTP error: 409 Conflict");
  // One request means that the two successful relay upgrades were not counted as REST calls. The
  // count of two below shows the reverse: the refused upgrade never reached the relay's record.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].path, "/ws/elsewhere");
  EXPECT_EQ(service.relay().upgrades().size(), 2u);
}

TEST_F(RelayClientTest, PlainWsToAnotherMachineIsWarnedAboutOncePerHost) {
  auto options = quiet_options();
  // Nothing answers at the address used here, so this limit bounds how long each of the two
  // attempts can take.
  options.limits.handshake = 200ms;
  // TEST-NET-1: never answers, so each attempt fails, but only after the
  // warning. A host not used before in this process (the warning is once per
  // host and process, and tests may repeat).
  static int run = 0;
  const auto url = "http://192.0.2." + std::to_string(1 + run++ % 250) + ":9/ws/user";
  // The second attempt goes to the same host and must add no warning, hence the expected count of
  // one below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    connect_failure(url, std::string(kToken), options);
  }
  const auto warnings = logs_.messages("WARN");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "relay address is plain ws: the access token travels unencrypted"),
            1);
  // The warning is about the token, so this makes sure that neither it nor the failed attempts
  // print the token itself.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(RelayClientTest, WssVerifiesTheCertificateAndHostName) {
  test::RelayStandinOptions tls_options;
  tls_options.tls = true;
  tls_options.certificate_names = {"localhost"};
  test::RelayStandin standin(tls_options);
  const auto https_url = "https://localhost:" + std::to_string(standin.port()) + "/ws/user";
  const auto wss_url = "wss://localhost:" + std::to_string(standin.port()) + "/ws/user";

  // The CA is not trusted yet.
  auto chain = connect_failure(https_url, std::string(kToken), quiet_options());
  ASSERT_EQ(chain.size(), 2u);
  // Connect errors show the rewritten wss form even though the caller passed https.
  EXPECT_EQ(chain[0], "WebSocket connect to " + wss_url);
  // Searched for and not compared whole, because the rest of the message is the TLS library's
  // wording.
  EXPECT_NE(chain[1].find("certificate verify failed"), std::string::npos) << chain[1];

  // The first connect ran without this variable and the later ones must see it, so the client has
  // to look up its trusted CAs per connection and not once per process.
  test::ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
  // Trusted CA, but the certificate does not name 127.0.0.1.
  const auto by_address = standin.url("/ws/user");
  chain = connect_failure(by_address, std::string(kToken), quiet_options());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "WebSocket connect to " + by_address);
  // The same text as for an unknown CA: the name check is part of certificate verification and not
  // a separate error.
  EXPECT_NE(chain[1].find("certificate verify failed"), std::string::npos) << chain[1];

  run([&]() -> async::Task<void> {
    auto connection = co_await connect_relay(https_url, std::string(kToken), quiet_options());
    auto* peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_NE(peer, nullptr);
    if (!peer) co_return;
    co_await send_frame_to_relay(connection.sender, test_frame(1));
    EXPECT_TRUE(co_await async::run_blocking(
        [&] { return peer->wait_for_count(RelayEvent::Kind::text, 1); }));
    EXPECT_EQ(peer->texts(), std::vector<std::string>{frame_json(1)});
    peer->send_text(frame_json(2));
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), test_frame(2));
  });
  EXPECT_TRUE(logs_.contains("INFO", "connected to relay at " + wss_url));
}

TEST_F(RelayClientTest, MovesFramesBothWaysAndSkipsWhatDoesNotDecode) {
  test::RelayStandin standin;
  run([&]() -> async::Task<void> {
    auto connection =
        co_await connect_relay(standin.url("/ws/user"), std::string(kToken), quiet_options());
    auto* peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_NE(peer, nullptr);
    if (!peer) co_return;

    for (int n = 1; n <= 3; ++n) co_await send_frame_to_relay(connection.sender, test_frame(n));
    EXPECT_TRUE(co_await async::run_blocking(
        [&] { return peer->wait_for_count(RelayEvent::Kind::text, 3); }));
    // Order is part of the check: frames reach the relay in the order they were sent.
    EXPECT_EQ(peer->texts(),
              (std::vector<std::string>{frame_json(1), frame_json(2), frame_json(3)}));

    // Two of these four decode. The first is not JSON and the third is JSON without a type; the
    // second is valid although sent as binary, and the last is valid despite the white space after
    // it.
    peer->send_text("this is not a frame");
    peer->send_binary(frame_json(4));
    peer->send_text(R"({"no_type":1})");
    peer->send_text(frame_json(5) + " \r\n");
    // The caller gets frames 4 and 5 one after the other. What was skipped shows up neither as an
    // error nor as an empty result, only in the log.
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), test_frame(4));
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), test_frame(5));
  });
  const auto warnings = logs_.messages("WARN");
  // One warning for each skipped message. The text does not quote the message received.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"frame decode error: deserialising frame from JSON",
                                      "frame decode error: deserialising frame from JSON"}));
  // Debug logging was on for the whole exchange: still no token anywhere.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(RelayClientTest, KeepalivePingsFollowThePeriodAndRelayPingsAreAnswered) {
  test::RelayStandin standin;
  auto options = quiet_options();
  options.keepalive_period = 300ms;
  test::RelayPeer* peer = nullptr;
  // Taken before the connect, so the keepalive grid cannot begin earlier than this. That is what
  // makes the lower bounds further down hold.
  const auto started = Clock::now();
  run([&]() -> async::Task<void> {
    auto connection =
        co_await connect_relay(standin.url("/ws/donor"), std::string(kToken), options);
    peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    if (!peer) co_return;
    // With a period of 300 ms this takes about 600 ms. Staying in the coroutine keeps the
    // connection open meanwhile.
    EXPECT_TRUE(co_await async::run_blocking(
        [&] { return peer->wait_for_count(RelayEvent::Kind::ping, 2); }));
    // A pong has to carry the payload of the ping it answers, so "abc" tells this answer from any
    // other. The client's own keepalive pings are empty.
    peer->send_ping("abc");
    EXPECT_TRUE(co_await async::run_blocking(
        [&] { return peer->wait_for_count(RelayEvent::Kind::pong, 1); }));
  });
  ASSERT_NE(peer, nullptr);
  std::vector<Clock::time_point> pings;
  for (const auto& event : peer->events()) {
    if (event.kind == RelayEvent::Kind::ping) {
      pings.push_back(event.at);
      EXPECT_EQ(event.payload, "");
    }
    if (event.kind == RelayEvent::Kind::pong) EXPECT_EQ(event.payload, "abc");
  }
  ASSERT_GE(pings.size(), 2u);
  // Never ahead of the grid: one period after the start, then the next.
  EXPECT_GE(pings[0] - started, 300ms);
  EXPECT_GE(pings[1] - started, 600ms);
  EXPECT_TRUE(logs_.contains("DEBUG", "relay keepalive ping sent"));
  EXPECT_TRUE(logs_.contains("DEBUG", "relay pong received (keepalive ack)"));
  EXPECT_TRUE(logs_.contains("DEBUG", "relay ping received (3 bytes)"));
}

TEST_F(RelayClientTest, RelayCloseDeliversQueuedFramesThenTheEnd) {
  test::RelayStandin standin;
  run([&]() -> async::Task<void> {
    auto connection =
        co_await connect_relay(standin.url("/ws/user"), std::string(kToken), quiet_options());
    auto* peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_NE(peer, nullptr);
    if (!peer) co_return;
    // All three frames and the close go out before the client reads any of them, so the close must
    // not overtake or discard what is already queued for the receiver.
    for (int n = 1; n <= 3; ++n) peer->send_text(frame_json(n));
    peer->close();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(co_await receive_relay_frame(connection.receiver), test_frame(n));
    }
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
    // Asking again after the end gives the same answer at once. It neither waits nor throws.
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
    // The connection is over for the writer too.
    try {
      // The receiver reports the end as nullopt, but a send throws: a frame that can no longer be
      // delivered must not look accepted.
      co_await send_frame_to_relay(connection.sender, test_frame(9));
      ADD_FAILURE() << "a send after the end succeeded";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), "relay send channel closed");
    }
  });
  EXPECT_TRUE(logs_.contains("INFO", "relay closed the connection"));
}

TEST_F(RelayClientTest, DroppingEverySenderSendsTheQueueThenCloses) {
  test::RelayStandin standin;
  test::RelayPeer* peer = nullptr;
  run([&]() -> async::Task<void> {
    auto connection =
        co_await connect_relay(standin.url("/ws/user"), std::string(kToken), quiet_options());
    peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_NE(peer, nullptr);
    if (!peer) co_return;
    {
      // Moving leaves the connection without a sender, so `sender` and `copy` are the two that
      // keep the queue open. Both go at the end of this block, and only then may the connection
      // close.
      auto sender = std::move(connection.sender);
      auto copy = sender;
      co_await send_frame_to_relay(sender, test_frame(1));
      co_await send_frame_to_relay(copy, test_frame(2));
    }
    // Waits for the connection to end while the coroutine still holds the receiver. The two frames
    // queued before the senders went must be written before the close.
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
  });
  ASSERT_NE(peer, nullptr);
  // This runs on the test's own thread, outside any coroutine, so the blocking wait needs no
  // run_blocking.
  EXPECT_TRUE(peer->wait_for_count(RelayEvent::Kind::close, 1));
  // Both frames arrive, in order, although they came from different copies of the sender and
  // nothing waited for them to be written.
  EXPECT_EQ(peer->texts(), (std::vector<std::string>{frame_json(1), frame_json(2)}));
  EXPECT_TRUE(logs_.contains("INFO", "relay closed the connection"));
}

TEST_F(RelayClientTest, SilentRelayIsCaughtByTheIdleLimit) {
  test::RelayStandin standin;
  auto options = quiet_options();
  // The keepalive period is an hour here, so no ping provokes a pong that would count as something
  // received.
  options.limits.idle = 300ms;
  run([&]() -> async::Task<void> {
    // Before connecting, so never after the reader starts waiting.
    const auto started = Clock::now();
    auto connection = co_await connect_relay(standin.url("/ws/user"), std::string(kToken), options);
    auto* peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_NE(peer, nullptr);
    // The caller sees the same nullopt as after an orderly close. What tells the two apart is the
    // log, which has a warning with the limit in it.
    EXPECT_EQ(co_await receive_relay_frame(connection.receiver), std::nullopt);
    EXPECT_GE(Clock::now() - started, 300ms);
    try {
      // Reaching the idle limit in the reader also ends the writer, so a later send fails instead
      // of queueing for a dead connection.
      co_await send_frame_to_relay(connection.sender, test_frame(1));
      ADD_FAILURE() << "a send after the end succeeded";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), "relay send channel closed");
    }
  });
  EXPECT_TRUE(logs_.contains("WARN", "relay read error: nothing received for 300 ms"));
}

TEST_F(RelayClientTest, PairedPeersRouteFramesBetweenUserAndDonor) {
  test::RelayStandin standin;
  run([&]() -> async::Task<void> {
    // Each connect is followed by its own next_peer(), so each pointer belongs to the connection
    // just made and the roles need no sorting out.
    auto user =
        co_await connect_relay(standin.url("/ws/user"), std::string(kToken), quiet_options());
    auto* user_peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    auto donor =
        co_await connect_relay(standin.url("/ws/donor"), std::string(kToken), quiet_options());
    auto* donor_peer = co_await async::run_blocking([&] { return standin.next_peer(); });
    EXPECT_TRUE(user_peer && donor_peer);
    if (!user_peer || !donor_peer) co_return;
    standin.pair(*user_peer, *donor_peer);
    co_await send_frame_to_relay(user.sender, test_frame(1));
    EXPECT_EQ(co_await receive_relay_frame(donor.receiver), test_frame(1));
    co_await send_frame_to_relay(donor.sender, test_frame(2));
    EXPECT_EQ(co_await receive_relay_frame(user.receiver), test_frame(2));
  });
}

}  // namespace
}  // namespace zembric::relay
