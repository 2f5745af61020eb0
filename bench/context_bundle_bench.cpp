// Writing and hashing, and parsing, a 1 MiB context bundle, beside nlohmann's
// parse and dump of the same canonical text. Compare the bytes/s columns: the
// bundle hash is taken for every sealed base, and the donor parses and
// re-hashes every base it receives.
//
// On machines where fresh pages are expensive (some VMs), glibc's mmap of each
// growing megabyte buffer dominates the writing figure; compare with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864 to see the writer itself.

#include <benchmark/benchmark.h>

#include <string>

#include "json/io.hpp"
#include "protocol/context_bundle.hpp"

namespace {

using namespace zembric;
using protocol::ContextBundle;

ContextBundle one_mebibyte_bundle() {
  ContextBundle bundle;
  bundle.bundle_version = "1.0";
  bundle.created_at = util::parse_rfc3339("2025-01-02T03:04:05.123456789Z");
  bundle.session_id = util::Uuid::parse("6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b");
  bundle.client = {"cli-chat", "0.4.15", "chat"};
  bundle.system_instructions.claude_md = std::string(16384, 'c');
  bundle.workdir = {"/home/dev/project", "project"};
  for (int i = 0; i < 40; ++i) {
    protocol::McpServerEntry server{"server-" + std::to_string(i), "stdio", {}, i % 2 == 0};
    for (int t = 0; t < 6; ++t) {
      server.tools.push_back(
          {"tool_" + std::to_string(t),
           {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"depth", {{"maximum", 2.5}}}}}},
           "Does thing " + std::to_string(t)});
    }
    bundle.mcp_catalog.push_back(std::move(server));
  }
  const auto catalog_size = protocol::write_context_bundle(bundle).size();
  const protocol::HistoryMessage message{
      "user",
      "Message with \"quotes\", a tab\t, ünïcödé and a line break\n" + std::string(400, 'x'),
      std::nullopt, bundle.created_at};
  const auto message_size = json::write_text(message).size() + 1;
  while (catalog_size + bundle.conversation_history.size() * message_size < (1u << 20)) {
    bundle.conversation_history.push_back(message);
  }
  return bundle;
}

const ContextBundle& bundle() {
  static const ContextBundle value = one_mebibyte_bundle();
  return value;
}

const std::string& text() {
  static const std::string value = protocol::write_context_bundle(bundle());
  return value;
}

// Builds the inputs before the first timed iteration.
void set_up(const benchmark::State&) {
  (void)text();
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_BundleWriteAndHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(protocol::context_bundle_sha256(bundle()));
  set_bytes(state);
}
BENCHMARK(BM_BundleWriteAndHash)->Setup(set_up)->Unit(benchmark::kMillisecond);

void BM_BundleParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(protocol::read_context_bundle(text()));
  set_bytes(state);
}
BENCHMARK(BM_BundleParse)->Setup(set_up)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
  set_bytes(state);
}
BENCHMARK(BM_NlohmannParse)->Setup(set_up)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::json::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  set_bytes(state);
}
BENCHMARK(BM_NlohmannDump)->Setup(set_up)->Unit(benchmark::kMillisecond);

}  // namespace
