// Sealing and opening an envelope under a session key, beside libsodium's raw
// crypto_secretbox_easy / crypto_secretbox_open_easy on the same buffers: the
// "ratio" counter shows what the envelope layer (fresh nonce, framing, owned
// buffers) costs. Goal: at most 1.2.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/session_crypto.hpp"

namespace {

using namespace zembric;
using Clock = std::chrono::steady_clock;

void BM_EnvelopeSealOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  core::SessionKeyBytes key;
  randombytes_buf(key.data(), key.size());
  const std::vector<std::uint8_t> plaintext(size, 0x5a);

  std::vector<std::uint8_t> nonce(crypto_secretbox_NONCEBYTES);
  std::vector<std::uint8_t> boxed(size + crypto_secretbox_MACBYTES);
  std::vector<std::uint8_t> opened(size);

  Clock::duration envelope{};
  Clock::duration raw{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto sealed = core::seal_envelope(key, plaintext);
    const auto result = core::open_envelope(key, sealed);
    benchmark::DoNotOptimize(result.data());
    const auto t1 = Clock::now();
    randombytes_buf(nonce.data(), nonce.size());
    crypto_secretbox_easy(boxed.data(), plaintext.data(), size, nonce.data(), key.data());
    if (crypto_secretbox_open_easy(opened.data(), boxed.data(), boxed.size(), nonce.data(),
                                   key.data()) != 0) {
      state.SkipWithError("raw open failed");
    }
    benchmark::DoNotOptimize(opened.data());
    const auto t2 = Clock::now();
    envelope += t1 - t0;
    raw += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["envelope_ns"] =
      std::chrono::duration<double, std::nano>(envelope).count() / iterations;
  state.counters["raw_ns"] = std::chrono::duration<double, std::nano>(raw).count() / iterations;
  state.counters["ratio"] =
      std::chrono::duration<double>(envelope).count() / std::chrono::duration<double>(raw).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_EnvelopeSealOpen)->Arg(1024)->Arg(64 * 1024);

}  // namespace
