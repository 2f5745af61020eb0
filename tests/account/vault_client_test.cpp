/*
 * Checks how calls to the account service turn HTTP answers into values, none or error chains, and
 * what those calls send. A table of cases drives one parameterised test: each case scripts a
 * single answer, runs one call through a ServiceSession, then compares the outcome and the
 * recorded request. Further tests pin request bodies, headers and the messages given when nobody
 * answers. The last test takes real keys from vault creation through upload and download to
 * unlocking. Scripted answers and account state must be set before the call runs, and requests are
 * read after it.
 */
#include "account/vault_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "account_fixture.hpp"
#include "core/key_vault.hpp"
#include "core/sealed_box.hpp"
#include "core/session_crypto.hpp"
#include "support/run_task.hpp"
#include "util/base64.hpp"

namespace zembric::account {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::run_task;
using test::StandinResponse;

// Written in upper case on purpose of the path checks: the expected paths below hold the same
// digits in lower case, so a match also proves how the id is rendered in a URL.
const util::Uuid kVaultClientDelegation = util::Uuid::parse("5C9B4F0E-7A1D-4E8B-9C2F-0123456789AB");

class VaultClientTest : public AccountServiceTest {
 protected:
  // The two extra slashes must vanish when a path is joined on. The tests expect targets such as
  // "/me/key-vault" with a single leading slash, so a plain concatenation would fail them.
  ServiceSession client() const { return ServiceSession(base_url() + "//", fixed_token("tok")); }
};

// One call, its scripted answer and what it must give: a text, none, or the
// outermost failure message.
struct Failure {
  // A type of its own keeps an expected error message apart from an expected text, as both are
  // strings and share one variant.
  std::string message;
};

struct PatternCase {
  std::string name{};
  std::string method{};
  std::string path{};
  StandinResponse answer{};
  std::function<async::Task<std::optional<std::string>>(const ServiceSession&)> call{};
  // std::nullopt selects the first alternative, so it means "the call succeeds and gives none". It
  // does not mean that nothing is expected.
  std::variant<std::optional<std::string>, Failure> expected{};
};

class VaultPatternTest : public VaultClientTest,
                         public ::testing::WithParamInterface<PatternCase> {};

// Runs the case's call against its one scripted answer. An expected Failure is compared with the
// outermost message alone, while an expected value also requires that there was no error at all.
TEST_P(VaultPatternTest, AnswersBecomeValuesNoneOrTheCallsOwnFailure) {
  const PatternCase& c = GetParam();
  service.on(c.method, c.path, c.answer);
  const ServiceSession rest = client();
  // Stays empty when the call throws, because the assignment after co_await is then not reached.
  // That is why the success branch checks the error chain as well: none on its own could also be a
  // failed call.
  std::optional<std::string> value;
  const auto error = failure_of([&]() -> async::Task<int> {
    value = co_await c.call(rest);
    co_return 0;
  });
  if (const auto* failure = std::get_if<Failure>(&c.expected)) {
    const auto chain = chain_of(error);
    // Ends the test here if the call wrongly succeeded, since chain[0] must not be read from an
    // empty chain.
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], failure->message);
  } else {
    EXPECT_EQ(chain_of(error), std::vector<std::string>{});
    EXPECT_EQ(value, std::get<0>(c.expected));
  }
  const auto requests = service.requests();
  // Exactly one request also means that no call is repeated, not even after a 500 or 502 answer.
  // The assertion guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

// The factories give every call the one signature that PatternCase::call needs. This one can
// return the fetch task directly, as its result is already an optional text.
auto key_vault_blob() {
  return [](const ServiceSession& rest) { return fetch_key_vault(rest); };
}
auto key_vault_public_key() {
  return [](const ServiceSession& rest) { return fetch_key_vault_public_key(rest); };
}
// The fetch gives a plain string, so a small coroutine awaits it and turns the result into an
// optional. A missing key can therefore only show up as a failure, not as none.
auto escrow_public_key() {
  return [](const ServiceSession& rest) -> async::Task<std::optional<std::string>> {
    co_return co_await fetch_escrow_public_key(rest);
  };
}
auto durable_result() {
  return
      [](const ServiceSession& rest) { return fetch_durable_result(rest, kVaultClientDelegation); };
}
auto escrow_blob() {
  return [](const ServiceSession& rest) -> async::Task<std::optional<std::string>> {
    co_return co_await fetch_escrow_blob(rest, "admin-1");
  };
}
auto dispute_result() {
  return [](const ServiceSession& rest) -> async::Task<std::optional<std::string>> {
    co_return co_await fetch_dispute_escrow_result(rest, "admin-1", kVaultClientDelegation);
  };
}
// The upload is captured by value, but the coroutine reads it through the lambda object, so that
// object must outlive the task. It does here: the lambda lives in the case's std::function while
// the test awaits it. A finished store is reported as none.
auto store_vault(KeyVaultUpload upload) {
  return [upload](const ServiceSession& rest) -> async::Task<std::optional<std::string>> {
    co_await store_key_vault(rest, upload);
    co_return std::nullopt;
  };
}
auto store_durable() {
  return [](const ServiceSession& rest) -> async::Task<std::optional<std::string>> {
    co_await store_durable_result_copy(rest, kVaultClientDelegation, "u", "e");
    co_return std::nullopt;
  };
}

const std::string kDurablePath = "/delegations/5c9b4f0e-7a1d-4e8b-9c2f-0123456789ab/durable-result";
const std::string kDisputePath =
    "/admin/disputes/5c9b4f0e-7a1d-4e8b-9c2f-0123456789ab/escrow-result";
const KeyVaultUpload kUpload{.blob = "{}", .publicKey = "pk", .recoveryEnabled = false};

// The same status can mean different things per call. A 404 gives none for the vault and the
// durable result, but is a failure for the escrow key. A vault answer of valid JSON without a text
// in "blob" ({}, null, 5, or an array) also gives none, whereas an escrow key of 7 is an error.
// The vault blob is unescaped once from its JSON string, so "{\"version\":1}" becomes
// {"version":1}; the escrow blob and dispute result come back byte for byte, including outer
// spaces and newlines.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultPatternTest,
    ::testing::Values(
        PatternCase{"VaultMissing", "GET", "/me/key-vault", StandinResponse::text(404, "none"),
                    key_vault_blob(), std::nullopt},
        PatternCase{"VaultEmptyObject", "GET", "/me/key-vault", StandinResponse::json(200, "{}"),
                    key_vault_blob(), std::nullopt},
        PatternCase{"VaultBlobNull", "GET", "/me/key-vault",
                    StandinResponse::json(200, R"({"blob":null})"), key_vault_blob(), std::nullopt},
        PatternCase{"VaultBlobNumber", "GET", "/me/key-vault",
                    StandinResponse::json(200, R"({"blob":5})"), key_vault_blob(), std::nullopt},
        PatternCase{"VaultNotAnObject", "GET", "/me/key-vault",
                    StandinResponse::json(200, R"(["blob"])"), key_vault_blob(), std::nullopt},
        PatternCase{"VaultBlob", "GET", "/me/key-vault",
                    StandinResponse::json(200, R"({"blob":"{\"version\":1}","publicKey":"pk"})"),
                    key_vault_blob(), std::optional<std::string>(R"({"version":1})")},
        PatternCase{"VaultPublicKey", "GET", "/me/key-vault",
                    StandinResponse::json(200, R"({"blob":"b","publicKey":"pk"})"),
                    key_vault_public_key(), std::optional<std::string>("pk")},
        PatternCase{"VaultNotJson", "GET", "/me/key-vault", StandinResponse::text(200, "<html>"),
                    key_vault_blob(), Failure{"parse key-vault response"}},
        PatternCase{"VaultServerError", "GET", "/me/key-vault", StandinResponse::text(500, "oops"),
                    key_vault_blob(), Failure{"GET /me/key-vault -> 500: oops"}},
        PatternCase{"EscrowKey", "GET", "/escrow/public-key",
                    StandinResponse::json(200, R"({"publicKey":"ek"})"), escrow_public_key(),
                    std::optional<std::string>("ek")},
        PatternCase{"EscrowKeyMissing", "GET", "/escrow/public-key", StandinResponse::text(404, ""),
                    escrow_public_key(), Failure{"GET /escrow/public-key -> 404: "}},
        PatternCase{"EscrowKeyNumber", "GET", "/escrow/public-key",
                    StandinResponse::json(200, R"({"publicKey":7})"), escrow_public_key(),
                    Failure{"escrow public-key response missing publicKey"}},
        PatternCase{"EscrowKeyNotJson", "GET", "/escrow/public-key",
                    StandinResponse::text(200, "x"), escrow_public_key(),
                    Failure{"parse escrow public-key response"}},
        PatternCase{"StoreVaultCreated", "POST", "/me/key-vault",
                    StandinResponse::json(201, "not read"), store_vault(kUpload), std::nullopt},
        PatternCase{"StoreVaultNoContent", "POST", "/me/key-vault", StandinResponse{.status = 204},
                    store_vault(kUpload), std::nullopt},
        PatternCase{"StoreVaultConflict", "POST", "/me/key-vault",
                    StandinResponse::text(409, "vault exists"), store_vault(kUpload),
                    Failure{"POST /me/key-vault -> 409: vault exists"}},
        PatternCase{"EscrowBlobAsReceived", "GET", "/admin/escrow-key/blob",
                    StandinResponse::json(200, " {\"v\":1}\n"), escrow_blob(),
                    std::optional<std::string>(" {\"v\":1}\n")},
        PatternCase{"EscrowBlobForbidden", "GET", "/admin/escrow-key/blob",
                    StandinResponse::text(403, "nope"), escrow_blob(),
                    Failure{"GET /admin/escrow-key/blob -> 403: nope"}},
        PatternCase{"DisputeResultAsReceived", "GET", kDisputePath,
                    StandinResponse::text(200, "c2VhbGVk\n"), dispute_result(),
                    std::optional<std::string>("c2VhbGVk\n")},
        PatternCase{"DisputeResultForbidden", "GET", kDisputePath,
                    StandinResponse::text(403, "who are you"), dispute_result(),
                    Failure{"GET escrow-result -> 403: who are you"}},
        PatternCase{"DurableResultMissing", "GET", kDurablePath, StandinResponse::text(404, "x"),
                    durable_result(), std::nullopt},
        PatternCase{"DurableResultFailed", "GET", kDurablePath, StandinResponse::text(502, "gw"),
                    durable_result(), Failure{"GET durable-result -> 502: gw"}},
        PatternCase{"DurableResultNotJson", "GET", kDurablePath, StandinResponse::text(200, "x"),
                    durable_result(), Failure{"parse durable-result response"}},
        PatternCase{"StoreDurableFailed", "POST", kDurablePath, StandinResponse::text(500, "db"),
                    store_durable(), Failure{"POST durable-result -> 500: db"}}),
    [](const auto& info) { return info.param.name; });

// Sends four writes in a fixed order and then checks them by index, so a call added in between
// shifts the expectations below.
TEST_F(VaultClientTest, RequestBodiesAndHeaders) {
  account.set_admin_secret("admin-1");
  const ServiceSession rest = client();
  run_task([&]() -> async::Task<int> {
    co_await store_key_vault(
        rest, KeyVaultUpload{.blob = "{}", .publicKey = "pk", .recoveryEnabled = false});
    // This blob contains quotes, so the expected body can show that it travels as an escaped JSON
    // string and not as a nested object.
    co_await store_key_vault(rest, KeyVaultUpload{.blob = "{\"a\":1}",
                                                  .publicKey = "pk",
                                                  .recoveryEnabled = true,
                                                  .escrowRecoverySealed = "sealed"});
    co_await post_escrow_key(rest, "admin-1", "{\"b\":2}", "epk");
    co_await store_durable_result_copy(rest, kVaultClientDelegation, "for-user", "for-escrow");
    co_return 0;
  });
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/me/key-vault");
  // Without a sealed recovery copy the escrowRecoverySealed member is left out altogether; it is
  // not sent as null.
  EXPECT_EQ(requests[0].body, R"({"blob":"{}","publicKey":"pk","recoveryEnabled":false})");
  EXPECT_EQ(
      requests[1].body,
      R"({"blob":"{\"a\":1}","publicKey":"pk","recoveryEnabled":true,"escrowRecoverySealed":"sealed"})");
  EXPECT_EQ(requests[2].target, "/admin/escrow-key");
  EXPECT_EQ(requests[2].body, R"({"blob":"{\"b\":2}","publicKey":"epk"})");
  EXPECT_EQ(requests[2].header("X-Admin-Secret"), "admin-1");
  EXPECT_EQ(requests[3].target, kDurablePath);
  // The call takes the user's copy first and the escrow copy second, while the body lists them the
  // other way round. Distinct texts make a swap of the two visible.
  EXPECT_EQ(requests[3].body,
            R"({"resultSealedEscrow":"for-escrow","resultSealedUser":"for-user"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  }
  // The admin secret belongs to the admin call and must not travel with an ordinary vault upload.
  EXPECT_EQ(requests[0].header("X-Admin-Secret"), std::nullopt);
  // The service kept the user's copy, and fetching the durable result gives that same copy back.
  // The fetch is not part of the four requests counted above, as they were taken before it.
  EXPECT_EQ(account.durable_result(kVaultClientDelegation.to_string()), "for-user");
  EXPECT_EQ(run_task([&] { return fetch_durable_result(rest, kVaultClientDelegation); }),
            "for-user");
}

// When no answer arrives the message holds the full URL, unlike an answered failure, which gives a
// path or short label and the status. The base ends in a slash, yet the expected URL has just one
// before "admin".
TEST_F(VaultClientTest, NoAnswerNamesTheFullUrlButNoSecret) {
  const ServiceSession rest("http://127.0.0.1:1/", fixed_token("token-secret"));
  const auto error = failure_of([&] { return fetch_escrow_blob(rest, "admin-secret"); });
  const auto chain = chain_of(error);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], "GET http://127.0.0.1:1/admin/escrow-key/blob");
  // The secrets are looked for in the text of the whole chain, because a lower-level cause could
  // reveal them even when the outermost message does not.
  const std::string text = util::error_chain_text(error);
  EXPECT_EQ(text.find("token-secret"), std::string::npos);
  EXPECT_EQ(text.find("admin-secret"), std::string::npos);

  const auto post_error = failure_of([&]() -> async::Task<int> {
    co_await store_durable_result_copy(rest, kVaultClientDelegation, "u", "e");
    co_return 0;
  });
  EXPECT_EQ(chain_of(post_error)[0], "POST http://127.0.0.1:1" + kDurablePath);
}

TEST(ReadSuccessText, ChecksTheStatusAndKeepsTheBodyAsReceived) {
  http::Response ok{.status = 200, .body = "  text \n"};
  // Leading spaces and the final newline survive, so callers get the exact bytes of the body and
  // must do any trimming themselves.
  EXPECT_EQ(read_success_text(ok, "escrow-result"), "  text \n");
  http::Response refused{.status = 403, .body = "denied"};
  try {
    read_success_text(refused, "escrow-result");
    // Reached only if the 403 did not throw, so the test cannot pass by skipping the catch block.
    FAIL() << "a 403 was read as success";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "GET escrow-result -> 403: denied");
  }
}

// The whole path of a user vault: made with the escrow key the service
// hands out, uploaded, fetched back and opened with the passphrase; the
// escrow copy opens with the escrow key.
TEST_F(VaultClientTest, AVaultMadeHereOpensAfterTheRoundTrip) {
  // The test makes the escrow pair itself because it needs the secret half at the end, to open the
  // escrow copy. The service is given just the public half.
  const core::X25519KeyPair escrow = core::generate_x25519_key_pair();
  account.set_escrow_public_key(util::encode_base64url(escrow.public_key));
  const ServiceSession rest = client();

  const std::string escrow_key = run_task([&] { return fetch_escrow_public_key(rest); });
  const core::UserVaultSetup setup = core::setup_user_vault("correct horse", escrow_key, 1, 8192);
  run_task([&]() -> async::Task<int> {
    co_await store_key_vault(rest, key_vault_upload_from(setup));
    co_return 0;
  });
  const auto blob = run_task([&] { return fetch_key_vault(rest); });
  // The blob is optional, so its presence is asserted before it is dereferenced for the unlock.
  ASSERT_TRUE(blob);
  EXPECT_EQ(run_task([&] { return fetch_key_vault_public_key(rest); }), setup.public_key_b64);
  const core::X25519KeyPair opened = core::unlock_user_vault_json(*blob, "correct horse");
  EXPECT_EQ(opened.public_key, setup.key_pair.public_key);
  // The escrow copy is base64url text around a sealed box. Once opened, it holds the bytes of the
  // user's secret key, not the vault JSON.
  const util::Bytes escrow_copy =
      core::open_box(util::decode_base64url(setup.escrow_sealed_secret_b64), escrow);
  EXPECT_TRUE(std::equal(escrow_copy.begin(), escrow_copy.end(), opened.secret_key.data()));
}

}  // namespace
}  // namespace zembric::account
