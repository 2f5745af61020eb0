// Reading and writing a 1 MiB document of records through the member tables,
// beside nlohmann's own parse of the same text: the ratio shows what the
// reading layer (positions, duplicate checks, strict kinds) costs.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "json/io.hpp"

namespace {

using namespace zembric;

struct Tool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

constexpr auto describe_record(std::type_identity<Tool>) {
  return json::record<Tool>("Tool", json::field("name", &Tool::name),
                            json::field("description", &Tool::description).skip_if_none(),
                            json::field("input_schema", &Tool::input_schema).defaulted());
}

struct Server {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<Tool> tools;
  std::uint32_t timeout_ms = 0;
  double weight = 1.0;
};

constexpr auto describe_record(std::type_identity<Server>) {
  return json::record<Server>(
      "Server", json::field("name", &Server::name), json::field("command", &Server::command),
      json::field("args", &Server::args).defaulted(), json::field("tools", &Server::tools),
      json::field("timeout_ms", &Server::timeout_ms).defaulted(),
      json::field("weight", &Server::weight).defaulted());
}

std::string one_mebibyte_document() {
  std::vector<Server> servers;
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    Server server{
        "server-" + std::to_string(i), "/usr/bin/mcp-server", {"--port", "80"}, {}, 500, 0.25 * i};
    for (int t = 0; t < 8; ++t) {
      server.tools.push_back(
          Tool{"tool_" + std::to_string(t),
               "Does thing number " + std::to_string(t) + " \"well\"",
               {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
    }
    size += json::write_text(server).size();
    servers.push_back(std::move(server));
  }
  return json::write_text(servers);
}

const std::string& document() {
  static const std::string text = one_mebibyte_document();
  return text;
}

void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::read_text<std::vector<Server>>(document()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  const auto servers = json::read_text<std::vector<Server>>(document());
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::write_text(servers));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::json::parse(document());
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
