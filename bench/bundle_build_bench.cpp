// Building the context bundle of a realistic set-up (a 64 KiB CLAUDE.md, 200
// skill, command and agent files, a long Claude Code transcript) beside
// reading the files the build needs with plain reads ("cat"). The transcript
// is read from its end, so the build's time and its peak memory (the
// max_rss_kb counter) should not follow the transcript's size: compare the
// 1 MiB and the 100 MiB rows. BM_CatNeeded reads what the build uses (the
// files and the transcript's tail); BM_CatEverything also reads the whole
// transcript, which is what a front-to-back reader would pay.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/bundle_builder.hpp"
#include "context/session_transcript.hpp"
#include "mcp/hook_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zembric;

struct SetUp {
  fs::path root;
  fs::path home;
  fs::path project;
  fs::path transcript;
  std::vector<fs::path> files;  // every file the build reads whole
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

SetUp make_set_up(std::size_t transcript_mib) {
  SetUp s;
  s.root = fs::temp_directory_path() / ("zembric-bundle-bench-" + std::to_string(transcript_mib));
  fs::remove_all(s.root);
  s.home = s.root / "home";
  s.project = s.home / "work" / "proj";
  const auto add = [&](const fs::path& path, const std::string& text) {
    write(path, text);
    s.files.push_back(path);
  };
  add(s.project / "CLAUDE.md", std::string(64 * 1024, 'c'));
  for (int i = 0; i < 70; ++i) {
    add(s.home / ".claude" / "skills" / ("skill" + std::to_string(i)) / "SKILL.md",
        "---\nname: s\n---\n# Skill " + std::to_string(i) + "\n" + std::string(4000, 's'));
    add(s.project / ".claude" / "commands" / ("cmd" + std::to_string(i) + ".md"),
        "---\nargs: x\n---\n" + std::string(2000, 'm'));
  }
  for (int i = 0; i < 60; ++i) {
    add(s.home / ".claude" / "agents" / ("agent" + std::to_string(i) + ".md"),
        "name: agent" + std::to_string(i) + "\n" + std::string(3000, 'a'));
  }
  const std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                           std::string(900, 't') + R"("}]},"timestamp":"2026-12-01T09:00:00Z"})" +
                           "\n";
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += line;
  s.transcript =
      s.home / ".claude" / "projects" / context::encode_project_dir_name(s.project) / "sess.jsonl";
  fs::create_directories(s.transcript.parent_path());
  std::ofstream out(s.transcript, std::ios::binary);
  for (std::size_t i = 0; i < transcript_mib; ++i) out << chunk;
  return s;
}

const SetUp& set_up(std::size_t mib) {
  static SetUp small = make_set_up(1);
  static SetUp large = make_set_up(100);
  return mib == 1 ? small : large;
}

long max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::size_t read_all(const fs::path& path, std::size_t from_end = 0) {
  std::ifstream in(path, std::ios::binary);
  if (from_end) in.seekg(-static_cast<std::streamoff>(from_end), std::ios::end);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
    total += static_cast<std::size_t>(in.gcount());
  }
  return total;
}

void BM_BuildBundle(benchmark::State& state) {
  const SetUp& s = set_up(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    context::BundleSources sources;
    sources.home = s.home;
    mcp::HookRegistry registry;
    auto built = context::collect_context_bundle(
        {.cwd = s.project,
         .client = {.kind = "bench", .version = "0", .session_id = std::nullopt},
         .session_id = "sess"},
        std::move(sources), registry);
    benchmark::DoNotOptimize(built);
  }
  state.counters["max_rss_kb"] = static_cast<double>(max_rss_kb());
}

void BM_CatNeeded(benchmark::State& state) {
  const SetUp& s = set_up(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& file : s.files) total += read_all(file);
    total += read_all(s.transcript, 64 * 1024);  // the 50 newest messages
    benchmark::DoNotOptimize(total);
  }
}

void BM_CatEverything(benchmark::State& state) {
  const SetUp& s = set_up(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& file : s.files) total += read_all(file);
    total += read_all(s.transcript);
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_BuildBundle)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatNeeded)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatEverything)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
