#include "user/content_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "core/crypto_init.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

struct SigningKey {
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  std::string public_b64;

  SigningKey() {
    core::init_crypto_library();
    crypto_sign_keypair(public_key.data(), secret_key.data());
    public_b64 = util::encode_base64url(public_key);
  }

  std::string sign(const ContentPolicy& policy) const {
    const std::string message = content_policy_signed_text(policy);
    std::array<unsigned char, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    return util::encode_base64url(signature);
  }
};

ContentPolicy sample_policy() {
  return ContentPolicy{.version = "7",
                       .blockedTerms = {"forbidden", "nope"},
                       .softFlaggedTerms = {"careful"},
                       .penaltyCoins = 12,
                       .strictMode = true};
}

TEST(ContentPolicySignedText, EmptyListsSignAsEmptyLines) {
  const ContentPolicy policy{.version = "1"};
  EXPECT_EQ(content_policy_signed_text(policy), "ZEMBRIC-CONTENT-POLICY-V1\n\n\n0\nfalse");
  EXPECT_EQ(content_policy_signed_text(sample_policy()),
            "ZEMBRIC-CONTENT-POLICY-V1\nforbidden,nope\ncareful\n12\ntrue");
}

// Who signs, what the keyring holds and what is changed after signing.
struct SignatureCase {
  const char* name;
  bool sign_with_built_in;  // else with the extra key
  bool extra_key_in_env;    // the extra key named in ZEMBRIC_POLICY_PUBKEY
  void (*tamper)(ContentPolicy&, const std::string& extra_public_b64);
  bool verifies;
};

void no_change(ContentPolicy&, const std::string&) {}

const SignatureCase kSignatureCases[] = {
    {"built-in key", true, false, no_change, true},
    {"extra key from the environment", false, true, no_change, true},
    {"extra key named only in the policy", false, false,
     [](ContentPolicy& p, const std::string& key) { p.publicKey = key; }, false},
    {"version, algorithm and publicKey are not signed", true, false,
     [](ContentPolicy& p, const std::string&) {
       p.version = "8";
       p.algorithm = "rsa";
       p.publicKey = "x";
     },
     true},
    {"changed term", true, false,
     [](ContentPolicy& p, const std::string&) { p.blockedTerms[0] = "forbidden!"; }, false},
    {"reordered terms", true, false,
     [](ContentPolicy& p, const std::string&) { std::swap(p.blockedTerms[0], p.blockedTerms[1]); },
     false},
    {"changed coins", true, false,
     [](ContentPolicy& p, const std::string&) { p.penaltyCoins = 13; }, false},
    {"changed strict flag", true, false,
     [](ContentPolicy& p, const std::string&) { p.strictMode = false; }, false},
    {"no signature", true, false, [](ContentPolicy& p, const std::string&) { p.signature.clear(); },
     false},
    {"padded signature", true, false,
     [](ContentPolicy& p, const std::string&) { p.signature += "=="; }, false},
    {"not base64url", true, false,
     [](ContentPolicy& p, const std::string&) { p.signature[3] = '+'; }, false},
    {"short signature", true, false,
     [](ContentPolicy& p, const std::string&) { p.signature.resize(80); }, false},
};

TEST(ContentPolicySignature, Table) {
  const SigningKey built_in;
  const SigningKey extra;
  const SigningKey other;
  const std::array<std::string_view, 2> built_ins = {other.public_b64, built_in.public_b64};
  for (const auto& c : kSignatureCases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("ZEMBRIC_POLICY_PUBKEY",
                        c.extra_key_in_env
                            ? std::optional<std::string>(" ,not-a-key, " + extra.public_b64 + " ,,")
                            : std::nullopt);
    ContentPolicy policy = sample_policy();
    policy.signature = (c.sign_with_built_in ? built_in : extra).sign(policy);
    c.tamper(policy, extra.public_b64);
    EXPECT_EQ(verify_content_policy_signature(policy, built_ins), c.verifies);
  }
}

TEST(ContentPolicySignature, SignatureWithHighLastByteIsRefusedBeforeAnyKey) {
  // crypto_sign_verify_detached would refuse it too; the decoder refuses it
  // first, which only shows as false.
  const SigningKey key;
  ContentPolicy policy = sample_policy();
  std::array<unsigned char, 64> signature{};
  signature[63] = 32;
  policy.signature = util::encode_base64url(signature);
  const std::array<std::string_view, 1> built_ins = {key.public_b64};
  EXPECT_FALSE(verify_content_policy_signature(policy, built_ins));
}

TEST(ContentPolicySignature, PlaceholderKeysVerifyNothing) {
  test::ScopedEnv env("ZEMBRIC_POLICY_PUBKEY", std::nullopt);
  const SigningKey key;
  ContentPolicy policy = sample_policy();
  policy.signature = key.sign(policy);
  EXPECT_FALSE(verify_content_policy_signature(policy));
}

TEST(ContentPolicyKeyring, ExtraKeysFollowBuiltInsTrimmedAndInOrder) {
  const std::array<std::string_view, 2> built_ins = {"A", "B"};
  EXPECT_THAT(pinned_policy_keyring(built_ins, " k1 ,, \u3000k2\u00a0, ,"),
              ::testing::ElementsAre("A", "B", "k1", "k2"));
  EXPECT_THAT(pinned_policy_keyring(built_ins, std::nullopt), ::testing::ElementsAre("A", "B"));
}

TEST(ContentPolicyReader, UnreadableAnswers) {
  for (const char* body : {
           R"({"blockedTerms":[]})",                 // no version
           R"({"version":"1","signature":null})",    // null text
           R"({"version":"1","penaltyCoins":-1})",   // negative
           R"({"version":"1","penaltyCoins":1.5})",  // fractional
           R"({"version":"1","version":"2"})",       // repeated key
           R"({"version":"1","blockedTerms":"x"})",  // wrong type
           R"(["1"])",                               // not an object
           R"(<html>)",                              // not JSON
       }) {
    SCOPED_TRACE(body);
    EXPECT_THROW(read_content_policy(body), util::Error);
  }
  const ContentPolicy read =
      read_content_policy(R"({"version":"3","softFlaggedTerms":["a\u00e9"],"extra":{"x":1}})");
  EXPECT_EQ(read.version, "3");
  EXPECT_THAT(read.softFlaggedTerms, ::testing::ElementsAre("a\xc3\xa9"));
  EXPECT_TRUE(read.blockedTerms.empty());
  EXPECT_EQ(read.penaltyCoins, 0u);
}

TEST(ContentPolicyStrictMode, Values) {
  struct Case {
    std::optional<std::string_view> value;
    bool strict;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"0", false}, Case{"false", false},
                        Case{"FALSE", false}, Case{"False", true}, Case{"", true}, Case{" 0", true},
                        Case{"0 ", true}, Case{"no", true}, Case{"off", true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(content_policy_strict_mode(c.value), c.strict);
  }
  test::ScopedEnv env("ZEMBRIC_POLICY_STRICT", std::string("\xff"));
  EXPECT_TRUE(content_policy_strict_mode());
}

TEST(ContentPolicyMatch, Table) {
  using Kind = ContentPolicyVerdict::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> blocked;
    std::vector<std::string> soft;
    std::string text;
    ContentPolicyVerdict verdict;
  };
  const Case cases[] = {
      {"nothing matches", {"bad"}, {"odd"}, "all fine", {}},
      {"blocked inside a word", {"bad"}, {}, "a badger", {Kind::blocked, "bad"}},
      {"across words", {"a b"}, {}, "xa by", {Kind::blocked, "a b"}},
      {"capitals in the text", {"secret"}, {}, "TOP SECRET", {Kind::blocked, "secret"}},
      {"capital in a term never matches", {"Secret"}, {}, "Secret", {}},
      {"both lists: blocked wins", {"x"}, {"x"}, "x", {Kind::blocked, "x"}},
      {"first blocked in list order", {"zz", "aa"}, {}, "aa zz", {Kind::blocked, "zz"}},
      {"soft-flagged", {"no"}, {"hmm"}, "HMM", {Kind::soft_flagged, "hmm"}},
      {"empty terms never match", {""}, {"", ""}, "text", {}},
      {"final sigma", {"\xcf\x82"}, {}, "\xce\x9f\xce\xa3 ok", {Kind::blocked, "\xcf\x82"}},
      {"non-final sigma",
       {"\xcf\x83\xce\xb1"},
       {},
       "\xce\xa3\xce\x91",
       {Kind::blocked, "\xcf\x83\xce\xb1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentPolicy policy{
        .version = "1", .blockedTerms = c.blocked, .softFlaggedTerms = c.soft};
    EXPECT_EQ(match_content_policy(policy, c.text), c.verdict);
  }
}

// The envelope builder's contract: policy state × strict mode × terms.
TEST(ContentPolicyScreening, Table) {
  const SigningKey key;
  const std::array<std::string_view, 1> built_ins = {key.public_b64};
  ContentPolicy verified = sample_policy();
  verified.signature = key.sign(verified);
  ContentPolicy unverified = verified;
  unverified.penaltyCoins = 99;

  struct Case {
    const char* name;
    const ContentPolicy* policy;
    std::optional<std::string> strict_env;
    std::string text;
    std::string refusal;  // empty: goes on
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no policy, strict",
       nullptr,
       std::nullopt,
       "hi",
       "content policy unavailable and strict mode is on — refusing to send",
       {}},
      {"no policy, non-strict",
       nullptr,
       "0",
       "forbidden",
       "",
       {"content policy unavailable — proceeding (non-strict)"}},
      {"unverified, strict",
       &unverified,
       "1",
       "hi",
       "content policy signature did not verify against the pinned keyring (strict mode) — "
       "refusing to send",
       {}},
      {"unverified, non-strict, terms still enforced",
       &unverified,
       "false",
       "FORBIDDEN",
       "content policy: request blocked by rule 'forbidden'. Edit the prompt or context and try "
       "again.",
       {"content policy signature unverified — enforcing terms anyway (non-strict)"}},
      {"verified, blocked",
       &verified,
       "0",
       "nope",
       "content policy: request blocked by rule 'nope'. Edit the prompt or context and try again.",
       {}},
      {"verified, soft-flagged, strict",
       &verified,
       std::nullopt,
       "be Careful",
       "",
       {"content policy: request soft-flagged by 'careful' (allowed)"}},
      {"verified, allowed", &verified, std::nullopt, "hello", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv strict("ZEMBRIC_POLICY_STRICT", c.strict_env);
    test::ScopedEnv extra("ZEMBRIC_POLICY_PUBKEY", std::nullopt);
    std::vector<std::string> warnings;
    std::string refusal;
    try {
      screen_outgoing_text(c.policy, c.text, built_ins,
                           [&](std::string_view line) { warnings.emplace_back(line); });
    } catch (const util::Error& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The answer of the service as the builder gets it: a policy signed by the
// stand-in's key, named in ZEMBRIC_POLICY_PUBKEY, verifies; refusals and
// unreadable answers are errors.
TEST(ContentPolicyFetch, AnswersOfTheService) {
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  const SigningKey service_key;
  test::ScopedEnv extra("ZEMBRIC_POLICY_PUBKEY", service_key.public_b64);
  ContentPolicy signed_policy = sample_policy();
  signed_policy.signature = service_key.sign(signed_policy);
  const std::string signed_body = nlohmann::json{
      {"version", signed_policy.version},
      {"blockedTerms", signed_policy.blockedTerms},
      {"softFlaggedTerms", signed_policy.softFlaggedTerms},
      {"penaltyCoins", signed_policy.penaltyCoins},
      {"strictMode", signed_policy.strictMode},
      {"signature",
       signed_policy.signature}}.dump();
  struct Case {
    const char* name;
    test::StandinResponse answer;
    std::string failure;  // empty: read, and verifies
  };
  const Case cases[] = {
      {"signed", test::StandinResponse::json(200, signed_body), ""},
      {"refused", test::StandinResponse::text(503, "down"),
       "fetching content policy: HTTP 503 Service Unavailable: down"},
      {"unreadable", test::StandinResponse::json(200, R"({"blockedTerms":[]})"),
       "reading content policy"},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServiceStandin service;
    service.on("GET", "/policy/content", c.answer);
    const account::ServiceSession session(service.base_url(), account::fixed_token("t"));
    std::optional<ContentPolicy> policy;
    std::string failure;
    runtime.block_on([&session, &policy, &failure]() -> async::Task<void> {
      try {
        policy = co_await fetch_content_policy(session);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    EXPECT_EQ(failure, c.failure);
    if (c.failure.empty()) {
      ASSERT_TRUE(policy);
      EXPECT_TRUE(verify_content_policy_signature(*policy));
      EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer t");
    }
  }
}

}  // namespace
}  // namespace zembric::user
