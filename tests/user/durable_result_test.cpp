#include "user/durable_result.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/sealed_box.hpp"
#include "core/session_crypto.hpp"
#include "support/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVaultPath = "/me/key-vault";
constexpr const char* kEscrowPath = "/escrow/public-key";
// The star stands for the delegation id, which is random in each test.
constexpr const char* kStorePath = "/delegations/*/durable-result";

class DurableResultTest : public test::TempHomeTest {
 protected:
  // Makes a new state for the given address on each call. The closure owns the text and shares the
  // state, and block_on returns only when the chain has ended, so tests can read requests and logs
  // straight away.
  void store(std::string text, std::string base_url) {
    auto state = std::make_shared<UserDaemonState>(std::move(base_url), runtime_.executor());
    state->set_access_token(token_);
    runtime_.block_on([this, text = std::move(text), state]() -> async::Task<void> {
      co_await store_durable_result(id_, text, state);
    });
  }
  void store(std::string text) { store(std::move(text), service_.base_url()); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests())
      out.push_back(request.method + " " + request.path);
    return out;
  }

  // Hands out the public half of user_, so tests can open the posted copy with the secret half
  // they hold.
  std::string vault_answer() const {
    return nlohmann::json{{"publicKey", util::encode_base64url(user_.public_key)}}.dump();
  }
  void answer_keys() {
    service_.on("GET", kVaultPath, test::StandinResponse::json(200, vault_answer()));
    service_.on(
        "GET", kEscrowPath,
        test::StandinResponse::json(
            200, nlohmann::json{{"publicKey", util::encode_base64url(escrow_.public_key)}}.dump()));
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  async::Runtime runtime_;
  test::LogCapture logs_;
  test::ServiceStandin service_;
  std::string token_ = "user-token";
  util::Uuid id_ = util::Uuid::v4();
  core::X25519KeyPair user_ = core::generate_x25519_key_pair();
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
};

TEST_F(DurableResultTest, BothCopiesOpenWithTheirKeysAndTrailingSlashesCollapse) {
  answer_keys();
  service_.on("POST", kStorePath, test::StandinResponse{.status = 201});
  const std::string result = "the answer \xe2\x9c\x93";
  // The two extra slashes must not reach the request paths, which are compared below with a single
  // leading slash.
  store(result, service_.base_url() + "//");

  const std::string store_path = "/delegations/" + id_.to_string() + "/durable-result";
  // Both keys are fetched before anything is posted, and the order of the requests is part of the
  // check.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /me/key-vault", "GET /escrow/public-key",
                                               "POST " + store_path}));
  const auto requests = service_.requests();
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer user-token");
  }
  const auto body = nlohmann::json::parse(requests.back().body);
  const auto user_copy = body.at("resultSealedUser").get<std::string>();
  const auto escrow_copy = body.at("resultSealedEscrow").get<std::string>();
  // A sealed box adds 48 bytes: a 32-byte one-time public key and a 16-byte tag. The 14 bytes of
  // this result become 62.
  EXPECT_EQ(util::decode_base64url(user_copy).size(), result.size() + 48);
  EXPECT_EQ(util::bytes_to_string(core::open_sealed_result_b64(user_, user_copy)), result);
  EXPECT_EQ(util::bytes_to_string(core::open_box(util::decode_base64url(escrow_copy), escrow_)),
            result);
  // The user's copy must not open with the escrow key, which shows that each copy is sealed for
  // one recipient only.
  EXPECT_THROW(core::open_sealed_result_b64(escrow_, user_copy), util::Error);
  EXPECT_TRUE(logs_.contains("DEBUG", "durable result stored"));

  // An independent opener: libsodium's sealed box as PyNaCl implements it.
  if (!std::filesystem::exists(kPython) ||
      test::run_process({kPython, "-c", "import nacl.public"}).status != 0) {
    // By now the project's own openers have been checked; skipping leaves out just the comparison
    // with PyNaCl, though the test is then reported as skipped.
    GTEST_SKIP() << kPython << " with PyNaCl (python3-nacl) is not installed";
  }
  // The copies carry no base64 padding but Python's decoder wants it, so the script adds it: 62
  // bytes encode to 83 characters and get one "=". The result is written as raw bytes, which keeps
  // the comparison exact.
  const std::string script = R"(
import base64, sys
from nacl.public import PrivateKey, SealedBox
def b64(text): return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
sys.stdout.buffer.write(SealedBox(PrivateKey(b64(sys.argv[1]))).decrypt(b64(sys.argv[2])))
)";
  // Arguments after the script text reach it as sys.argv[1] and sys.argv[2], so the secret key has
  // to come before the sealed copy.
  const auto opened = test::run_process(
      {kPython, "-c", script, util::encode_base64url(user_.secret_key.span()), user_copy});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, result);
}

TEST_F(DurableResultTest, AnEmptyResultIsStillSealedAndPosted) {
  answer_keys();
  service_.on("POST", kStorePath, test::StandinResponse{.status = 204});
  store("");
  const auto body = nlohmann::json::parse(service_.requests().back().body);
  // Nothing but the overhead of the box: 0 bytes of text plus 48. An empty result is therefore
  // still a valid copy and is not treated as missing.
  EXPECT_EQ(util::decode_base64url(body.at("resultSealedUser").get<std::string>()).size(), 48u);
  EXPECT_TRUE(logs_.contains("DEBUG", "durable result stored"));
}

TEST_F(DurableResultTest, WithoutATokenNothingIsAskedOrLogged) {
  // The keys could be fetched, so the empty request list is due to the missing token and not to an
  // unanswered route.
  answer_keys();
  token_.clear();
  store("text");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

// Where the chain stops, what it asked for by then, and the one line it logs.
TEST_F(DurableResultTest, FailuresEndTheTaskWithOneLine) {
  const std::string escrow_key = util::encode_base64url(escrow_.public_key);
  const std::string good_vault = vault_answer();
  // Rows leave {} for the answers of steps the chain must not reach. The request count shows where
  // it stopped: 1 at the vault, 2 after the escrow key, 3 at the post.
  struct Case {
    const char* name;
    test::StandinResponse vault;
    test::StandinResponse escrow;
    test::StandinResponse stored;
    std::size_t requests;
    const char* level;
    const char* message;
    std::string error;  // expected "error" field; empty: none
  };
  const auto json = test::StandinResponse::json;
  // A vault without a usable publicKey string counts as no vault, which is logged at DEBUG without
  // an error. "AAAA" is a string but decodes to 3 bytes, so it passes the vault step and fails
  // only when sealing, after both keys were fetched.
  const Case cases[] = {
      {"no vault",
       test::StandinResponse::text(404, "none"),
       {},
       {},
       1,
       "DEBUG",
       "no user key vault \u2014 skipping durable result",
       ""},
      {"null publicKey",
       json(200, R"({"publicKey":null})"),
       {},
       {},
       1,
       "DEBUG",
       "no user key vault \u2014 skipping durable result",
       ""},
      {"numeric publicKey",
       json(200, R"({"publicKey":5})"),
       {},
       {},
       1,
       "DEBUG",
       "no user key vault \u2014 skipping durable result",
       ""},
      {"vault refused",
       test::StandinResponse::text(500, "boom"),
       {},
       {},
       1,
       "DEBUG",
       "durable result: own pubkey fetch failed",
       "GET /me/key-vault -> 500: boom"},
      {"escrow refused",
       json(200, good_vault),
       test::StandinResponse::text(503, "later"),
       {},
       2,
       "DEBUG",
       "durable result: escrow pubkey fetch failed",
       "GET /escrow/public-key -> 503: later"},
      {"user key not 32 bytes",
       json(200, R"({"publicKey":"AAAA"})"),
       json(200, nlohmann::json{{"publicKey", escrow_key}}.dump()),
       {},
       2,
       "WARN",
       "durable result: sealing failed",
       ""},
      {"store refused", json(200, good_vault),
       json(200, nlohmann::json{{"publicKey", escrow_key}}.dump()),
       test::StandinResponse::text(409, ""), 3, "WARN", "durable result: store failed",
       "POST durable-result -> 409: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServiceStandin service;
    test::LogCapture logs;
    service.on("GET", kVaultPath, c.vault);
    service.on("GET", kEscrowPath, c.escrow);
    service.on("POST", kStorePath, c.stored);
    store("result", service.base_url());
    EXPECT_EQ(service.requests().size(), c.requests);
    const auto lines = logs.lines();
    // Exactly one line: a second one would mean that the chain went on after its failure or
    // reported it twice. The ASSERT also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    const auto event = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(event.at("level"), c.level);
    EXPECT_EQ(event.at("fields").at("message"), c.message);
    EXPECT_EQ(event.at("fields").at("delegation_id"), id_.to_string());
    // Rows without an expected error skip this check, whatever the event holds. The others look
    // for a substring, so added context around the text does no harm.
    if (!c.error.empty()) {
      EXPECT_NE(event.at("fields").at("error").get<std::string>().find(c.error), std::string::npos)
          << event.dump();
    }
  }
}

}  // namespace
}  // namespace zembric::user
