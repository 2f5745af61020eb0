#include "http/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/blocking.hpp"
#include "http/decode.hpp"
#include "json/io.hpp"
#include "support/error_chain.hpp"
#include "support/run_task.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::http {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::LocalServiceTest;
using test::run_task;
using test::ServiceStandin;
using test::StandinOptions;
using test::StandinRequest;
using test::StandinResponse;

// The body of a token refresh, used to check that a described record is sent as exactly the
// expected text.
struct RefreshRequest {
  std::string grant_type;
  std::string refresh_token;
  std::string client_id;
};

// Found through its argument: the namespace of RefreshRequest is searched because the type is a
// template argument of type_identity. The function therefore has to stay in the same namespace as
// the struct. The order of the fields here is their order in the JSON.
constexpr auto describe_record(std::type_identity<RefreshRequest>) {
  return json::record<RefreshRequest>("RefreshRequest",
                                      json::field("grant_type", &RefreshRequest::grant_type),
                                      json::field("refresh_token", &RefreshRequest::refresh_token),
                                      json::field("client_id", &RefreshRequest::client_id));
}

// The answer that fetch decodes below. The initial value of interval does not make the member
// optional: an answer without it is refused as malformed.
struct DeviceAuthorize {
  std::string device_code;
  std::int64_t interval = 0;
};

constexpr auto describe_record(std::type_identity<DeviceAuthorize>) {
  return json::record<DeviceAuthorize>("DeviceAuthorize",
                                       json::field("device_code", &DeviceAuthorize::device_code),
                                       json::field("interval", &DeviceAuthorize::interval));
}

using zembric::test::chain_of;

// The transport error sits beneath the context messages the client adds, so the whole chain is
// searched. An error without one reports "other", which keeps the comparisons below from
// dereferencing null and makes them fail with a readable kind.
TransportFailure transport_failure(const std::exception_ptr& error) {
  const auto* transport = util::find_in_chain<TransportError>(error);
  return transport != nullptr ? transport->kind() : TransportFailure::other;
}

class RestClientTest : public LocalServiceTest {
 protected:
  // GoogleTest builds a new fixture for each test, so recorded requests and connection counts
  // start at zero. Tests that need TLS or other options derive from LocalServiceTest and create
  // their own service.
  ServiceStandin service;
};

TEST_F(RestClientTest, SendsMethodPathAndBodyExactly) {
  struct Case {
    Method method;
    std::string path;
    std::optional<std::string> body;
  };
  // The second body mixes backslashes, an escaped quote, an escaped control character and
  // non-ASCII text. It has to arrive byte for byte, so any re-encoding on the way would show.
  const std::vector<Case> cases{
      {Method::post, "/oauth/token",
       json::write_text(RefreshRequest{"refresh_token", "r-1", "zembric-daemon"})},
      {Method::put, "/api/context/allowlist",
       R"({"paths":["C:\\work","naïve ☃"],"quote":"\"","ctl":"\u0001"})"},
      // Large enough that a client waiting for "100 Continue" would stall.
      {Method::post, "/delegations", "{\"blob\":\"" + std::string(200000, 'A') + "\"}"},
      {Method::post, "/oauth/revoke", std::nullopt},
      {Method::delete_, "/me/key-vault", std::nullopt},
      {Method::get, "/wallet/ledger?page=0&size=30", std::nullopt},
  };
  for (const auto& c : cases) {
    // Replies are registered by path alone, so the query is cut off here; the full target is
    // compared further down. Without a question mark, find returns npos and substr keeps the whole
    // path.
    const auto path = c.path.substr(0, c.path.find('?'));
    service.on(std::string(method_name(c.method)), path, StandinResponse::json(200, "{}"));
  }
  const RestClient client(service.base_url());
  for (const auto& c : cases) {
    const Response response = run_task([&] {
      return client.send(Request{.method = c.method, .path = c.path, .json_body = c.body});
    });
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, "{}");
  }

  const auto requests = service.requests();
  // Stops the test on a mismatch, because the loop indexes both lists with the same position.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& sent = cases[i];
    const auto& got = requests[i];
    EXPECT_EQ(got.method, method_name(sent.method));
    EXPECT_EQ(got.target, sent.path);
    EXPECT_EQ(got.body, sent.body.value_or("")) << sent.path;
    // The content type goes with a body: calls without one must not announce JSON.
    EXPECT_EQ(got.header("Content-Type"),
              sent.body ? std::optional<std::string>("application/json") : std::nullopt)
        << sent.path;
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    // None of these calls was given a token, so the header must be missing, not merely empty.
    EXPECT_EQ(got.header("Authorization"), std::nullopt);
  }
  // Pins the order of the members and the absence of spaces in the written record.
  EXPECT_EQ(requests[0].body,
            R"({"grant_type":"refresh_token","refresh_token":"r-1","client_id":"zembric-daemon"})");
}

TEST_F(RestClientTest, TrailingSlashesOfTheBaseAreDropped) {
  service.on("POST", "/oauth/token", StandinResponse::json(200, "{}"));
  // If the slashes were kept, the target would be "////oauth/token", which is not the registered
  // path.
  const RestClient client(service.base_url() + "///");
  EXPECT_EQ(client.base_url(), service.base_url());
  run_task([&] { return client.post("/oauth/token", "{}"); });
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/oauth/token");
}

TEST_F(RestClientTest, BearerTokenAndSecretHeadersAreSent) {
  service.on("GET", "/admin/escrow-key/blob", StandinResponse::text(200, "blob"));
  const RestClient client(service.base_url());
  run_task([&] {
    // The tab inside the token is deliberate: it is the one control character a header value may
    // contain, and it has to pass unchanged while those in the next test are refused.
    return client.get("/admin/escrow-key/blob", {.bearer_token = "eyJ.access\ttoken",
                                                 .headers = {{"X-Admin-Secret", "adm1n-s3cret"}}});
  });
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer eyJ.access\ttoken");
  EXPECT_EQ(requests[0].header("X-Admin-Secret"), "adm1n-s3cret");
}

TEST_F(RestClientTest, CredentialsWithControlCharactersAreRefusedBeforeSending) {
  service.on("GET", "/wallet", StandinResponse::json(200, "{}"));
  const RestClient client(service.base_url());
  // Covers line ends, which could start a header of their own, and also NUL, 0x01, DEL and escape.
  // The NUL case gives its length of 7, since otherwise the string would end at the NUL.
  const std::vector<std::string> tokens{
      "SECRET\n",   "SECRET\r\nX-Injected: 1", std::string("SEC\0RET", 7), "\x01SECRET",
      "SECRET\x7f", "SECRET\x1b[31m",
  };
  for (const auto& token : tokens) {
    const auto error = failure_of([&] {
      return client.call(
          Request{.method = Method::get, .path = "/wallet", .options = {.bearer_token = token}},
          CallTexts::for_call(Method::get, "/wallet"));
    });
    // The call's own context comes first, then the header being built, then the reason.
    EXPECT_EQ(chain_of(error), (std::vector<std::string>{
                                   "GET /wallet request failed", "formatting authorization header",
                                   "the access token contains a control character"}));
    // Searches for "SEC" rather than the full word, because the token with the NUL in it has only
    // these three letters in one piece before the break.
    EXPECT_EQ(util::error_chain_text(error).find("SEC"), std::string::npos);
  }
  // A plain get adds no context of its own, so this chain begins with the header.
  const auto header_error = failure_of([&] {
    return client.get("/wallet", {.headers = {{"X-Admin-Secret", "SECRET\n"}}});
  });
  EXPECT_EQ(chain_of(header_error),
            (std::vector<std::string>{"formatting X-Admin-Secret header",
                                      "the X-Admin-Secret value contains a control character"}));
  const auto name_error = failure_of([&] {
    return client.get("/wallet", {.headers = {{"X-Bad\r\nName", "v"}}});
  });
  // The name is described by its length and not quoted, which keeps its line break out of the
  // message: "X-Bad" is 5 bytes, the line end 2 and "Name" 4, together 11.
  EXPECT_EQ(chain_of(name_error), (std::vector<std::string>{"formatting request headers",
                                                            "invalid header name of 11 bytes"}));

  // Nothing of the refused calls reached the service: the next request is
  // the first it sees.
  run_task([&] { return client.get("/wallet"); });
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(RestClientTest, AnswersAreCheckedAndDecodedUnderTheCallsContexts) {
  struct Case {
    const char* name;
    StandinResponse reply;
    CallTexts texts;
    std::vector<std::string> chain;  // empty: success
  };
  // The two kinds of context word their messages differently: this one names the path and the
  // label "device-authorize", while for_call names method and path.
  const auto authorize = CallTexts::for_endpoint("/oauth/device/authorize", "device-authorize");
  auto quiet = CallTexts::for_call(Method::post, "/oauth/device/authorize");
  // Hides the body of a refused answer from the error; the 503 row shows the message ending after
  // the status.
  quiet.show_body = ShowBody::no;
  // A refusal yields two messages, the context and the status line. A decoding failure is listed
  // with its context only, and the loop uses that difference in length to tell them apart.
  const std::vector<Case> cases{
      {"success",
       StandinResponse::json(200, R"({"device_code":"dc","interval":5,"extra":1})"),
       authorize,
       {}},
      {"201 is a success",
       StandinResponse::json(201, R"({"device_code":"dc","interval":5})"),
       authorize,
       {}},
      {"refused with body",
       StandinResponse::text(409, "device already enrolled"),
       authorize,
       {"/oauth/device/authorize rejected",
        "POST /oauth/device/authorize answered 409 Conflict: device already enrolled"}},
      {"refused, body hidden",
       StandinResponse::text(503, "maintenance"),
       quiet,
       {"POST /oauth/device/authorize rejected",
        "POST /oauth/device/authorize answered 503 Service Unavailable"}},
      {"unknown status",
       StandinResponse::text(520, "odd"),
       authorize,
       {"/oauth/device/authorize rejected",
        "POST /oauth/device/authorize answered 520 <unknown status code>: odd"}},
      {"not JSON",
       StandinResponse::text(200, "<html>proxy</html>"),
       authorize,
       {"Decoding device-authorize response"}},
      {"member missing",
       StandinResponse::json(200, R"({"device_code":"dc"})"),
       quiet,
       {"POST /oauth/device/authorize returned malformed JSON"}},
  };
  const RestClient client(service.base_url());
  for (const auto& c : cases) {
    // Registering the same method and path again replaces the reply of the previous row.
    service.on("POST", "/oauth/device/authorize", c.reply);
    const auto call = [&] {
      // Sends the request, checks the status and decodes the body, so one call can fail at any of
      // these stages under the contexts in c.texts.
      return fetch<DeviceAuthorize>(client,
                                    Request{.method = Method::post,
                                            .path = "/oauth/device/authorize",
                                            .json_body = R"({"client_id":"zembric-daemon"})"},
                                    c.texts);
    };
    if (c.chain.empty()) {
      const DeviceAuthorize answer = run_task(call);
      EXPECT_EQ(answer.device_code, "dc") << c.name;
      EXPECT_EQ(answer.interval, 5) << c.name;
      continue;
    }
    auto got = chain_of(failure_of(call));
    // A decoding failure carries the reader's own message beneath.
    if (c.chain.size() == 1) {
      // The reader's message is required to be there, but its wording is not compared: the chain
      // is cut to the context before the comparison below.
      EXPECT_EQ(got.size(), 2u) << c.name;
      got.resize(1);
    }
    EXPECT_EQ(got, c.chain) << c.name;
  }
}

TEST_F(RestClientTest, CallsWithoutAnAnswerFailAsRequestFailures) {
  std::string closed_base;
  {
    // A service that is started and destroyed again leaves an address where nothing listens any
    // more. The inner block matters, since the service must be gone before the first call.
    ServiceStandin gone;
    closed_base = gone.base_url();
  }
  // 5000 bytes, well over the limit of 1000 that the last row sets for its client.
  service.on("GET", "/big", StandinResponse::text(200, std::string(5000, 'x')));
  struct Case {
    const char* name;
    std::string base;
    ClientOptions options;
    std::string path;
    TransportFailure failure;
    std::string reason;  // how the transport's message starts
  };
  const std::vector<Case> cases{
      {"nothing listens",
       closed_base,
       {},
       "/wallet",
       TransportFailure::connect,
       "connection refused ("},
      {"not an http URL", "ftp://127.0.0.1/", {}, "/wallet", TransportFailure::invalid_request, ""},
      {"no scheme", "api.example.com", {}, "/wallet", TransportFailure::invalid_request, ""},
      {"answer too large",
       service.base_url(),
       {.max_response_bytes = 1000},
       "/big",
       TransportFailure::too_large,
       "the answer exceeds the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    // A bad base URL is not refused here. Construction stands outside failure_of, and the failure
    // appears only when the call is made, as invalid_request.
    const RestClient client(c.base, c.options);
    const auto error = failure_of([&] {
      return client.call(Request{.method = Method::get, .path = c.path},
                         CallTexts::for_call(Method::get, c.path));
    });
    const auto messages = chain_of(error);
    // Exactly two messages: the call's context and the transport's reason. The checks below read
    // the second, so the test stops if it is missing.
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_EQ(messages[0], "GET " + c.path + " request failed") << c.name;
    EXPECT_EQ(transport_failure(error), c.failure) << c.name << ": " << messages[1];
    EXPECT_TRUE(messages[1].starts_with(c.reason)) << c.name << ": " << messages[1];
  }
}

TEST_F(RestClientTest, RedirectsAreNotFollowed) {
  service.on("GET", "/wallet",
             StandinResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  service.on("GET", "/elsewhere", StandinResponse::json(200, "{}"));
  const RestClient client(service.base_url());
  const Response response = run_task([&] { return client.get("/wallet"); });
  // The redirect reaches the caller as an ordinary answer; get does not turn the status into an
  // error the way fetch does for a 409.
  EXPECT_EQ(response.status, 302);
  // A reply is ready at /elsewhere, so a client that followed the redirect would show up here as a
  // second request.
  EXPECT_EQ(service.requests().size(), 1u);
}

// Every call is bounded: a service that accepts the request and never
// answers fails the call at its time-out instead of hanging the command.
TEST_F(RestClientTest, StalledServiceFailsAtTheTimeOut) {
  service.on("POST", "/oauth/token", StandinResponse::stalled());
  // Long enough for the request to reach the service before the time-out,
  // however busy the machine is: the call must end while waiting for the
  // answer, not while connecting.
  constexpr auto kTimeout = 3s;
  // The two clients set the same limit in different places: this one keeps its default and gets
  // the limit with the call, the other carries it in its options and is called without one.
  const RestClient per_call_client(service.base_url());
  const RestClient short_client(service.base_url(), {.timeout = kTimeout});
  const std::vector<std::pair<const RestClient*, std::optional<std::chrono::milliseconds>>> cases{
      {&per_call_client, kTimeout},
      {&short_client, std::nullopt},
  };
  for (const auto& [client, timeout] : cases) {
    const auto error =
        failure_of([&] { return client->post("/oauth/token", "{}", {.timeout = timeout}); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(transport_failure(error), TransportFailure::timeout) << util::error_chain_text(error);
    // The last entry of the chain is the innermost message, the transport's own.
    EXPECT_TRUE(util::error_chain(error).back().starts_with("timed out ("))
        << util::error_chain_text(error);
  }
  // Both requests arrived, so the time ran out while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(RestClientTest, PerCallTimeOutOverridesTheClients) {
  // The reply takes 600 ms: too long for the first call with its 100 ms, but well within the
  // client's own limit.
  service.on("GET", "/slow", StandinResponse{.status = 200, .body = "late", .delay = 600ms});
  const RestClient client(service.base_url());
  const auto error = failure_of([&] { return client.get("/slow", {.timeout = 100ms}); });
  EXPECT_EQ(transport_failure(error), TransportFailure::timeout);
  // The same client succeeds once the call brings no limit, so the override holds for one call and
  // is not stored.
  EXPECT_EQ(run_task([&] { return client.get("/slow"); }).body, "late");
}

TEST_F(RestClientTest, ACallWhoseCallerStopsWaitingIsAbandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  service.on("GET", "/wallet", StandinResponse::stalled());
  const RestClient client(service.base_url());  // 30 s time-out
  async::Runtime runtime;
  // Filled from inside the coroutine. The variant's index tells which side finished first: 0 is
  // the answer, 1 the wait.
  std::optional<std::variant<Response, bool>> outcome;
  // The operator || ends when one side succeeds and cancels the other. The wait blocks its thread,
  // so it goes through run_blocking; run directly in the coroutine, it would hold up the request
  // it is waiting for.
  runtime.block_on([&]() -> async::Task<void> {
    // The caller stops waiting once the service holds the request.
    outcome = co_await (client.get("/wallet") ||
                        async::run_blocking([&] { return service.wait_for_requests(1); }));
  });
  ASSERT_TRUE(outcome.has_value());
  // Checked before std::get below, which throws when the other alternative is held.
  ASSERT_EQ(outcome->index(), 1u);
  // True means that the service did receive the request, so what was abandoned was a call already
  // under way.
  EXPECT_TRUE(std::get<1>(*outcome));
  // The exchange ends long before its own 30 s time-out: the client closes
  // the connection at its next progress check.
  EXPECT_TRUE(service.wait_for_closed_connections(1, 10s));
}

// Calls to one service, from any client object and any pool thread, go over
// the connection the first call opened: no new connection, and over TLS no
// new handshake, per call.
TEST_F(LocalServiceTest, CallsToOneServiceShareOneConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ServiceStandin service(StandinOptions{.tls = tls});
    std::optional<test::ScopedEnv> trust;
    if (tls) trust.emplace("SSL_CERT_FILE", service.ca_file().string());
    service.on("GET", "/wallet", StandinResponse::json(200, R"({"balance":1})"));
    // Sends the body back, so that an answer can be matched to its own request although all of
    // them share a connection.
    service.on("POST", "/oauth/token", [](const StandinRequest& request) {
      return StandinResponse::json(200, request.body);
    });
    const RestClient first(service.base_url());
    const RestClient second(service.base_url());
    // Going back to the first client after the second shows that neither client object owns the
    // connection.
    for (const RestClient* client : {&first, &second, &first}) {
      EXPECT_EQ(run_task([&] { return client->get("/wallet"); }).body, R"({"balance":1})");
      EXPECT_EQ(run_task([&] { return client->post("/oauth/token", R"({"n":2})"); }).body,
                R"({"n":2})");
    }
    // Three rounds of one GET and one POST make six requests, all over a single accepted
    // connection.
    EXPECT_EQ(service.requests().size(), 6u);
    EXPECT_EQ(service.accepted_connections(), 1u);
  }
}

// A service closes kept connections when it likes, with no word in its
// answer. The next call, a POST too, still succeeds over a new connection,
// sent once: whether the client sees the close before it sends or only
// after.
TEST_F(LocalServiceTest, ACallAfterTheServiceClosedTheKeptConnectionSucceeds) {
  // With true, the test waits for each close before the next call. With false, it goes straight
  // on, so the close and the next request may cross.
  for (const bool close_seen_first : {true, false}) {
    SCOPED_TRACE(close_seen_first ? "close seen before sending" : "close racing the call");
    ServiceStandin service(StandinOptions{.drop_kept_connections = true});
    service.on("POST", "/oauth/token", [](const StandinRequest& request) {
      return StandinResponse::json(200, request.body);
    });
    const RestClient client(service.base_url());
    constexpr std::size_t kCalls = 3;
    for (std::size_t call = 0; call < kCalls; ++call) {
      const std::string body = R"({"call":)" + std::to_string(call) + "}";
      EXPECT_EQ(run_task([&] { return client.post("/oauth/token", body); }).body, body);
      // Each call uses up one connection, so after the first call one close is expected, after the
      // second two.
      if (close_seen_first) ASSERT_TRUE(service.wait_for_closed_connections(call + 1));
    }
    const auto requests = service.requests();
    // A POST that was repeated after a failed attempt and reached the service twice would make
    // this more than three.
    ASSERT_EQ(requests.size(), kCalls);
    for (std::size_t call = 0; call < kCalls; ++call) {
      EXPECT_EQ(requests[call].body, R"({"call":)" + std::to_string(call) + "}");
    }
    // One connection per call, as none survives to be used again.
    EXPECT_EQ(service.accepted_connections(), kCalls);
  }
}

// A kept connection stays open between calls: a child the process starts
// meanwhile must not inherit it.
TEST_F(RestClientTest, AKeptConnectionIsNotInheritedByChildren) {
  service.on("GET", "/wallet", StandinResponse::json(200, "{}"));
  const RestClient client(service.base_url());
  run_task([&] { return client.get("/wallet"); });
  std::size_t kept = 0;
  // Linux lists the open descriptors of the process here, one entry per number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    // getpeername reads this as the size of the buffer before it writes the actual size, so it has
    // to be set anew for every descriptor.
    socklen_t size = sizeof peer;
    // Skips what is not a connected socket, since getpeername fails there, and then sockets to
    // other peers. Comparing the peer's port picks out the client's end: the service's end of the
    // same connection has the client's port as its peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != service.port()) {
      continue;
    }
    ++kept;
    // A descriptor with this flag is closed when a child process runs a new program.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this the test would also pass if no kept connection had been found and nothing had
  // been checked.
  EXPECT_GE(kept, 1u);
}

}  // namespace
}  // namespace zembric::http
