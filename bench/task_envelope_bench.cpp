// Building and sealing a task envelope around a context bundle of about
// 1 MB (a 64 KiB instruction file, the rest conversation history), beside
// sealing the envelope's JSON bytes with libsodium's crypto_secretbox_easy
// directly. The builder's own work on top of the seal: writing the envelope
// as JSON, screening the prompt and instruction texts against a cached,
// signed content policy, base64url, and the escrow copy of the prompt. The
// bundle is handed over ready-made (no file reads, no probes) and the
// policy and escrow key come from the caches (no REST). The "ratio" counter
// is builder time over raw seal time. Goal: under 1.5.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/session_crypto.hpp"
#include "json/io.hpp"
#include "protocol/sealed_contents.hpp"
#include "user/task_envelope.hpp"
#include "util/base64.hpp"

namespace {

using namespace zembric;
using Clock = std::chrono::steady_clock;

protocol::ContextBundle megabyte_bundle() {
  protocol::ContextBundle bundle;
  bundle.bundle_version = "1";
  bundle.system_instructions.claude_md = std::string(64 * 1024, 'c');
  const std::string line(1000, 'h');
  for (int i = 0; i < 960; ++i) {
    bundle.conversation_history.push_back(
        {.role = i % 2 == 0 ? "user" : "assistant", .content = line, .tool_calls = {}, .ts = {}});
  }
  return bundle;
}

// A policy signed with a key the environment names, so it verifies.
user::ContentPolicy signed_policy() {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  setenv("ZEMBRIC_POLICY_PUBKEY", util::encode_base64url(public_key).c_str(), 1);
  user::ContentPolicy policy{.version = "1", .blockedTerms = {"forbidden"}};
  const auto message = user::content_policy_signed_text(policy);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  policy.signature = util::encode_base64url(signature);
  return policy;
}

void BM_TaskEnvelopeBuild(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not initialise");
  async::Runtime runtime;
  const auto daemon =
      std::make_shared<user::UserDaemonState>("http://127.0.0.1:9", runtime.executor());
  const auto bundle = megabyte_bundle();
  daemon->envelope_sources.build_bundle =
      [&bundle](context::BundleBuildOptions) -> async::Task<context::BuiltBundle> {
    co_return context::BuiltBundle{.bundle = bundle, .mcp_definitions = {}};
  };
  daemon->envelope_sources.gate = [](user::UserDaemonState&, util::Uuid, std::filesystem::path,
                                     protocol::ContextBundle&) -> async::Task<void> { co_return; };
  daemon->envelope_caches.set_content_policy({Clock::now(), signed_policy()});
  const auto escrow = core::generate_x25519_key_pair();
  daemon->envelope_caches.set_escrow_key(util::encode_base64url(escrow.public_key));
  const user::PendingSubmission submission{.prompt = "Explain the build.", .cwd = "/project"};
  core::SessionKeyBytes key;
  randombytes_buf(key.data(), key.size());
  const auto id = util::Uuid::v4();

  // The same bytes the builder seals, for the raw seal.
  protocol::TaskEnvelope envelope{.task_id = id,
                                  .prompt = submission.prompt,
                                  .allowed_tools = {},
                                  .mcp_config = nlohmann::json::object(),
                                  .max_turns = 0,
                                  .context_bundle = bundle,
                                  .turn_delta = std::nullopt};
  const auto json_text = json::write_text(envelope);
  std::vector<std::uint8_t> nonce(crypto_secretbox_NONCEBYTES);
  std::vector<std::uint8_t> boxed(json_text.size() + crypto_secretbox_MACBYTES);

  Clock::duration built{};
  Clock::duration raw{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    runtime.block_on([&]() -> async::Task<void> {
      auto result = co_await user::build_task_envelope(daemon, id, "0.4.15", submission, key);
      benchmark::DoNotOptimize(result.envelope_b64.data());
    });
    const auto t1 = Clock::now();
    randombytes_buf(nonce.data(), nonce.size());
    crypto_secretbox_easy(boxed.data(), reinterpret_cast<const unsigned char*>(json_text.data()),
                          json_text.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(boxed.data());
    const auto t2 = Clock::now();
    built += t1 - t0;
    raw += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["envelope_bytes"] = static_cast<double>(json_text.size());
  state.counters["build_ns"] = std::chrono::duration<double, std::nano>(built).count() / iterations;
  state.counters["raw_ns"] = std::chrono::duration<double, std::nano>(raw).count() / iterations;
  state.counters["ratio"] =
      std::chrono::duration<double>(built).count() / std::chrono::duration<double>(raw).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_text.size()));
}

BENCHMARK(BM_TaskEnvelopeBuild)->Unit(benchmark::kMillisecond);

}  // namespace
