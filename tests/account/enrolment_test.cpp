#include "account/enrolment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "account_fixture.hpp"
#include "core/service_placeholders.hpp"
#include "support/run_process.hpp"
#include "support/run_task.hpp"
#include "util/base64.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::run_task;
using test::StandinResponse;

constexpr const char* kPython = "/usr/bin/python3";

class EnrolmentTest : public AccountServiceTest {
 protected:
  // Initialised after the AccountServiceTest base and before the test body, so each test starts
  // with a key in hand.
  core::DeviceKeyPair device = core::load_or_create_device_key();
  // The fixed token is the one the Authorization checks look for as "Bearer token-1".
  static ServiceSession session(const std::string& base) {
    return ServiceSession(base, fixed_token("token-1"));
  }
};

// Looks for the two characters in which standard base64 differs from the URL alphabet, and for the
// padding sign.
bool is_base64url_without_padding(std::string_view text) {
  return text.find_first_of("+/=") == std::string_view::npos;
}

TEST_F(EnrolmentTest, DeviceEnrolmentSendsAProofTheServiceAccepts) {
  // Read before and after the call to bracket the request's timestamp. The comparisons include
  // equality, because all three readings may fall in the same millisecond.
  const auto before = unix_millis(util::now_utc());
  const EnrolResponse answer = run_task([&]() -> async::Task<EnrolResponse> {
    // The extra slashes must vanish when the path is appended: the target checked below has
    // exactly one leading slash.
    co_return co_await enrol_device(session(base_url() + "///"), device);
  });
  const auto after = unix_millis(util::now_utc());

  const auto checks = account.enrolments();
  // Stops the test before the first element is accessed, and shows that one call enrols once.
  ASSERT_EQ(checks.size(), 1u);
  const test::EnrolmentCheck& check = checks[0];
  EXPECT_TRUE(check.proof_valid);
  EXPECT_EQ(check.platform, "linux");
  EXPECT_EQ(check.daemon_version, "0.4.15");
  EXPECT_GE(check.timestamp_ms, before);
  EXPECT_LE(check.timestamp_ms, after);
  EXPECT_EQ(answer.deviceId, util::Uuid::v5(util::Uuid::namespace_url(), check.device_pubkey_b64));
  EXPECT_EQ(answer.enrolledAt, "2025-06-01T12:00:00Z");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/daemon/enrol");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const std::string key = util::encode_base64url(device.public_key);
  // The timestamp and the proof differ on each run, so the body is checked in pieces. This head
  // runs up to the opening quote of the proof and takes the timestamp from what the service read.
  const std::string head = R"({"devicePubkeyB64":")" + key +
                           R"(","daemonVersion":"0.4.15","platform":"linux","timestampMs":)" +
                           std::to_string(check.timestamp_ms) + R"(,"proof":")";
  ASSERT_TRUE(request.body.starts_with(head)) << request.body;
  // The proof is what lies between the head and the last two characters, the closing quote and
  // brace, hence the 2.
  const std::string proof = request.body.substr(head.size(), request.body.size() - head.size() - 2);
  EXPECT_EQ(request.body.substr(request.body.size() - 2), "\"}");
  // Without padding, n bytes take 4n/3 characters, rounded up: the 32-byte key gives 43 and the
  // 64-byte signature gives 86.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(proof.size(), 86u);
  EXPECT_TRUE(is_base64url_without_padding(key));
  EXPECT_TRUE(is_base64url_without_padding(proof));
}

// An outside Ed25519 implementation accepts the proof for the message built
// from the shared prefix, the key and the timestamp.
TEST_F(EnrolmentTest, PyNaClVerifiesTheProof) {
  // The interpreter is started only if the file exists. Trying the import then tells whether the
  // library is there, so a machine without it skips the test instead of failing.
  if (!std::filesystem::exists(kPython) ||
      test::run_process({kPython, "-c", "import nacl.signing"}).status != 0) {
    GTEST_SKIP() << kPython << " with PyNaCl (python3-nacl) is not installed";
  }
  const DeviceEnrolRequest request = make_device_enrol_request(device, 1748779200123);
  // The arguments are prefix, key, timestamp and proof. The helper restores the padding, one sign
  // for 43 characters and two for 86, and ">Q" packs the timestamp as eight big-endian bytes. If
  // the first verification raises, the script exits with a nonzero status. The second, with the
  // timestamp one higher, has to raise for "ok" to be printed, which shows that the timestamp is
  // covered by the signature.
  const std::string script = R"(
import base64, struct, sys
from nacl.signing import VerifyKey
def b64(text): return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
prefix, key, stamp, proof = sys.argv[1].encode("ascii"), b64(sys.argv[2]), int(sys.argv[3]), b64(sys.argv[4])
VerifyKey(key).verify(prefix + key + struct.pack(">Q", stamp), proof)
try:
    VerifyKey(key).verify(prefix + key + struct.pack(">Q", stamp + 1), proof)
    print("another timestamp verified")
except Exception:
    print("ok")
)";
  const auto result = test::run_process(
      {kPython, "-c", script, std::string(core::kPlaceholderEnrolProofPrefix),
       request.devicePubkeyB64, std::to_string(request.timestampMs), request.proof});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");
}

TEST_F(EnrolmentTest, TheProofMessageEndsInTheTimestampAndIsSignedDeterministically) {
  // Every byte of this timestamp is different, so a wrong byte order would show in the last check
  // on the message.
  const auto message = enrolment_proof_message(device.public_key, 0x0102030405060708);
  // The layout is 14 bytes of prefix, 32 of key and 8 of timestamp, which puts the key at offset
  // 14 and the timestamp at 46.
  EXPECT_EQ(std::string(message.begin(), message.begin() + 14), core::kPlaceholderEnrolProofPrefix);
  EXPECT_TRUE(std::equal(device.public_key.begin(), device.public_key.end(), message.begin() + 14));
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + 46, message.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  const auto first = make_device_enrol_request(device, 1748779200123);
  // Ed25519 uses no random input when signing, so equal requests give equal proofs, while a single
  // millisecond changes the proof.
  EXPECT_EQ(make_device_enrol_request(device, 1748779200123).proof, first.proof);
  EXPECT_NE(make_device_enrol_request(device, 1748779200124).proof, first.proof);
}

TEST(UnixMillis, DropsTheSubMillisecondPartAndRefusesTimesBeforeTheEpoch) {
  // 1.9999 s is 1999.9 ms and becomes 1999, not 2000: the value is cut, not rounded.
  EXPECT_EQ(unix_millis(util::parse_rfc3339("1970-01-01T00:00:01.9999Z")), 1999u);
  EXPECT_EQ(unix_millis(util::parse_rfc3339("1970-01-01T00:00:00Z")), 0u);
  try {
    // One millisecond before the epoch. The result is unsigned, so a negative time has to be
    // refused instead of wrapping round to a huge number.
    unix_millis(util::parse_rfc3339("1969-12-31T23:59:59.999Z"));
    FAIL() << "a time before 1970 was accepted";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "system clock is before the UNIX epoch");
    // The text is fixed, so the underlying reason has to remain attached as the cause.
    EXPECT_NE(error.cause(), nullptr);
  }
}

TEST_F(EnrolmentTest, DonorEnrolmentAndSettings) {
  const DonorEnrolResponse enrolled = run_task([&]() -> async::Task<DonorEnrolResponse> {
    co_return co_await enrol_donor_tos(session(base_url()), "1.0");
  });
  EXPECT_EQ(enrolled.tosAcceptedVersion, "1.0");
  EXPECT_TRUE(enrolled.enabled);

  // Covers both ways of leaving a value out: dailyHoursActive is null and dailyTokenBudget is
  // missing, and both are read as none. The unknown member "extra" must not make the decoding
  // fail.
  account.set_donor_settings(
      R"({"maxConcurrentTotal":3,"excludedCategories":["nsfw"],"dailyHoursActive":null,)"
      R"("quietHoursStart":22,"quietHoursEnd":6,"servedModels":["claude-sonnet-4-6"],"extra":1})");
  const DonorSettingsSnapshot settings = run_task([&]() -> async::Task<DonorSettingsSnapshot> {
    co_return co_await fetch_donor_settings(session(base_url()));
  });
  EXPECT_EQ(settings,
            (DonorSettingsSnapshot{.maxConcurrentTotal = 3,
                                   .excludedCategories = {"nsfw"},
                                   .dailyHoursActive = std::nullopt,
                                   .quietHoursStart = 22,
                                   .quietHoursEnd = 6,
                                   .dailyTokenBudget = std::nullopt,
                                   .servedModels = std::vector<std::string>{"claude-sonnet-4-6"}}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/donor/enrol");
  EXPECT_EQ(requests[0].body, R"({"tosVersion":"1.0"})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/donor/settings");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[1].body, "");
}

// The service's numbers are fitted where they are applied, so one value out of
// range does not cost the donor the rest of its settings.
TEST_F(EnrolmentTest, DonorSettingsOutOfRangeAreReadAndClamped) {
  account.set_donor_settings(
      R"({"maxConcurrentTotal":300,"excludedCategories":[],"dailyTokenBudget":-1})");
  const DonorSettingsSnapshot settings = run_task([&]() -> async::Task<DonorSettingsSnapshot> {
    co_return co_await fetch_donor_settings(session(base_url()));
  });
  // The settings keep the 300 as it was sent; the limit of 255 is applied by this separate step.
  EXPECT_EQ(clamp_max_concurrent(settings.maxConcurrentTotal), 255);
  // A negative budget is treated as no budget at all, not as a budget of zero.
  EXPECT_EQ(daily_budget_or_none(settings.dailyTokenBudget), std::nullopt);
}

using EnrolmentCall = std::function<async::Task<void>(std::string base_url)>;

struct FailureCase {
  std::string name{};
  std::string path{};                       // the endpoint to script
  std::optional<StandinResponse> answer{};  // none: nobody listens at all
  EnrolmentCall call{};
  std::string message{};  // the outermost message
};

// The returned lambda captures nothing and takes the URL by value. The coroutine frame therefore
// owns what it needs after suspending, even if the caller's string is gone.
EnrolmentCall device_enrolment() {
  return [](std::string base) -> async::Task<void> {
    co_await enrol_device(ServiceSession(base, fixed_token("t")),
                          core::load_or_create_device_key());
  };
}
EnrolmentCall donor_enrolment() {
  return [](std::string base) -> async::Task<void> {
    co_await enrol_donor_tos(ServiceSession(base, fixed_token("t")), "1.0");
  };
}
EnrolmentCall settings_fetch() {
  return [](std::string base) -> async::Task<void> {
    co_await fetch_donor_settings(ServiceSession(base, fixed_token("t")));
  };
}

class EnrolmentFailureTest : public EnrolmentTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnrolmentFailureTest, EachFailureHasItsOwnText) {
  const FailureCase& c = GetParam();
  std::string base = base_url();
  if (c.answer) {
    // The settings are the one endpoint here that is read with GET; a handler registered under the
    // wrong method would not be the one that answers.
    service.on(c.path == kDonorSettingsPath ? "GET" : "POST", c.path, *c.answer);
  } else {
    base = "http://127.0.0.1:1";  // nothing listens on port 1
  }
  // The row's call returns nothing, so it is wrapped in a task with a dummy result for failure_of.
  const auto error = failure_of([&]() -> async::Task<int> {
    co_await c.call(base);
    co_return 0;
  });
  const auto chain = chain_of(error);
  ASSERT_FALSE(chain.empty());
  // Only the outermost message is fixed. Causes below it may come from the parser or the
  // transport.
  EXPECT_EQ(chain[0], c.message);
}

// An HTTP refusal quotes status, reason phrase and body: 470 has no registered phrase and gets a
// placeholder, and an empty body leaves nothing after the colon. A 200 that lacks a required
// member, or whose deviceId is not a UUID, counts as a parsing failure. Rows without an answer
// leave the path empty, because it is not used then.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnrolmentFailureTest,
    ::testing::Values(
        FailureCase{"DeviceConflict", std::string(kDeviceEnrolPath),
                    StandinResponse::text(409, "device already enrolled"), device_enrolment(),
                    "enrolment failed (HTTP 409 Conflict): device already enrolled"},
        FailureCase{"DeviceUnknownStatus", std::string(kDeviceEnrolPath),
                    StandinResponse::text(470, "odd"), device_enrolment(),
                    "enrolment failed (HTTP 470 <unknown status code>): odd"},
        FailureCase{"DeviceAnswerWithoutId", std::string(kDeviceEnrolPath),
                    StandinResponse::json(200, R"({"enrolledAt":"now"})"), device_enrolment(),
                    "parsing enrolment response from relay"},
        FailureCase{"DeviceIdNotAUuid", std::string(kDeviceEnrolPath),
                    StandinResponse::json(200, R"({"deviceId":"dev-1","enrolledAt":"now"})"),
                    device_enrolment(), "parsing enrolment response from relay"},
        FailureCase{"DeviceNoAnswer", "", std::nullopt, device_enrolment(),
                    "sending enrolment request to relay"},
        FailureCase{"DonorRefusedWithEmptyBody", std::string(kDonorEnrolPath),
                    StandinResponse::text(400, ""), donor_enrolment(),
                    "donor enrolment failed (HTTP 400 Bad Request): "},
        FailureCase{"DonorAnswerIncomplete", std::string(kDonorEnrolPath),
                    StandinResponse::json(200, R"({"status":"ACTIVE"})"), donor_enrolment(),
                    "parsing donor enrolment response"},
        FailureCase{"DonorNoAnswer", "", std::nullopt, donor_enrolment(),
                    "sending donor enrolment request to relay"},
        FailureCase{"SettingsNotFound", std::string(kDonorSettingsPath),
                    StandinResponse::text(404, "no donor profile"), settings_fetch(),
                    "donor settings fetch failed (HTTP 404 Not Found): no donor profile"},
        FailureCase{"SettingsWithoutConcurrency", std::string(kDonorSettingsPath),
                    StandinResponse::json(200, R"({"excludedCategories":[]})"), settings_fetch(),
                    "parsing donor settings response"},
        FailureCase{"SettingsNoAnswer", "", std::nullopt, settings_fetch(),
                    "fetching donor settings from relay"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::account
