#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/run_task.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::http {
namespace {

using test::failure_of;
using test::run_task;
using test::ServiceStandin;
using test::StandinOptions;
using test::StandinResponse;

struct TlsCase {
  const char* name;
  std::vector<std::string> certificate_names;
  std::string host;     // the host the client connects to
  bool trust_local_ca;  // SSL_CERT_FILE names the stand-in's CA
  bool succeeds;
};

class TlsVerificationTest : public test::LocalServiceTest,
                            public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsVerificationTest, PeerAndHostNameAreVerified) {
  const auto& c = GetParam();
  ServiceStandin service(StandinOptions{.tls = true, .certificate_names = c.certificate_names});
  service.on("GET", "/escrow/public-key", StandinResponse::json(200, R"({"publicKey":"k"})"));
  std::optional<test::ScopedEnv> trust;
  if (c.trust_local_ca) trust.emplace("SSL_CERT_FILE", service.ca_file().string());

  const RestClient client(service.base_url(c.host));
  const auto call = [&] { return client.get("/escrow/public-key", {.bearer_token = "tok"}); };
  if (c.succeeds) {
    const Response response = run_task(call);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"publicKey":"k"})");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer tok");
  } else {
    const auto error = failure_of(call);
    const auto* transport = util::find_in_chain<TransportError>(error);
    ASSERT_NE(transport, nullptr) << util::error_chain_text(error);
    EXPECT_EQ(transport->kind(), TransportFailure::tls) << transport->what();
    // Refused before any request (and its token) went out.
    EXPECT_TRUE(service.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerificationTest,
    ::testing::Values(TlsCase{"trusted_ip", {"localhost", "127.0.0.1"}, "127.0.0.1", true, true},
                      TlsCase{"trusted_name", {"localhost", "127.0.0.1"}, "localhost", true, true},
                      TlsCase{
                          "untrusted_ca", {"localhost", "127.0.0.1"}, "127.0.0.1", false, false},
                      TlsCase{"wrong_host_name", {"service.invalid"}, "127.0.0.1", true, false},
                      TlsCase{"name_but_not_ip", {"localhost"}, "127.0.0.1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::http
