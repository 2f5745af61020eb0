#include "context/mcp_probe.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <memory>
#include <optional>

#include "context/bundle_files.hpp"
#include "log/log.hpp"
#include "mcp/server_start.hpp"
#include "util/error.hpp"

namespace zembric::context {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Tools = std::vector<protocol::McpToolEntry>;

using ProbeResult = std::pair<std::string, Tools>;

// Probes specs[index..] side by side; each result lands in its own slot,
// and so does what a probe found.
async::Task<void> probe_from(const std::vector<McpProbeSpec>& specs, std::size_t index,
                             std::vector<ProbeOutcome>& outcomes, std::chrono::milliseconds limit,
                             const ServerProbes& probes) {
  if (index == specs.size()) co_return;
  const auto probe_one = [&]() -> async::Task<void> {
    outcomes[index] = co_await probes.probe(probes.placed(specs[index]), limit);
  };
  co_await (probe_one() && probe_from(specs, index + 1, outcomes, limit, probes));
}

// probe_mcp_tools over its own copy of what it starts.
async::Task<ProbeOutcome> probe_own(McpProbeSpec spec, std::chrono::milliseconds limit,
                                    platform::ChildBounds bounds) {
  co_return co_await probe_mcp_tools(spec, limit, std::move(bounds));
}

}  // namespace

std::string slow_probe_words(std::chrono::milliseconds limit) {
  const bool whole = limit % std::chrono::seconds(1) == std::chrono::milliseconds(0);
  return fmt::format(
      "it did not answer within {}; it may be slow to start (a cold `npx` fetch), try again",
      !whole ? mcp::limit_text(limit)
      : limit == std::chrono::seconds(1)
          ? std::string("1 second")
          : fmt::format("{} seconds", limit / std::chrono::seconds(1)));
}

ServerProbes ServerProbes::unbounded() {
  ServerProbes all;
  all.run = [](McpProbeSpec, std::chrono::milliseconds limit, ProbeStart start) {
    return start(platform::ChildBounds::unconfined(), limit);
  };
  return all;
}

McpProbeSpec ServerProbes::placed(McpProbeSpec spec) const {
  return own_folder ? mcp::placed_in(std::move(spec), *own_folder) : spec;
}

async::Task<ProbeOutcome> ServerProbes::probe(McpProbeSpec spec,
                                              std::chrono::milliseconds limit) const {
  if (!run) {
    ZLOG_WARN(kBundleLogTarget, "MCP server not started: no bounds were prepared for it",
              {"server", spec.name});
    co_return ProbeOutcome{};
  }
  const auto name = spec.name;
  auto outcome = co_await run(spec, limit,
                              [spec](platform::ChildBounds bounds, std::chrono::milliseconds left) {
                                return probe_own(spec, left, std::move(bounds));
                              });
  if (outcome.not_started) {
    ZLOG_WARN(kBundleLogTarget, "MCP server not started: it cannot start within its bounds",
              {"server", name}, {"reason", *outcome.not_started});
  }
  co_return outcome;
}

std::optional<McpProbeSpec> stdio_server_spec(const std::string& name,
                                              const nlohmann::json& definition,
                                              const std::filesystem::path& folder) {
  if (!definition.is_object()) return std::nullopt;
  const auto command = definition.find("command");
  if (command == definition.end() || !command->is_string()) return std::nullopt;
  McpProbeSpec spec{.name = name, .command = command->get<std::string>(), .args = {}, .env = {}};
  if (auto args = definition.find("args"); args != definition.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) spec.args.push_back(arg.get<std::string>());
    }
  }
  if (auto env = definition.find("env"); env != definition.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      if (value.is_string()) spec.env.emplace(key, value.get<std::string>());
    }
  }
  if (auto cwd = definition.find("cwd"); cwd != definition.end() && cwd->is_string()) {
    spec.folder = path_text((folder / cwd->get<std::string>()).lexically_normal());
  }
  return spec;
}

std::vector<McpProbeSpec> mcp_probe_specs(const std::vector<protocol::McpServerEntry>& catalog,
                                          const McpServerDefinitions& definitions,
                                          const std::filesystem::path& folder) {
  std::vector<McpProbeSpec> specs;
  for (const auto& entry : catalog) {
    if (entry.transport != "stdio") continue;
    const auto definition = definitions.find(entry.name);
    if (definition == definitions.end()) continue;
    if (auto spec = stdio_server_spec(entry.name, definition->second, folder)) {
      specs.push_back(std::move(*spec));
    }
  }
  return specs;
}

std::filesystem::path server_start_folder(const protocol::ContextBundle& bundle) {
  std::error_code error;
  auto folder = std::filesystem::absolute(bundle.workdir.root, error);
  return error ? std::filesystem::path(bundle.workdir.root) : folder.lexically_normal();
}

std::vector<protocol::McpToolEntry> tools_from_list_reply(const nlohmann::json& reply) {
  Tools tools;
  if (!reply.is_object()) return tools;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return tools;
  const auto list = result->find("tools");
  if (list == result->end() || !list->is_array()) return tools;
  for (const auto& tool : *list) {
    if (!tool.is_object()) continue;
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    protocol::McpToolEntry entry{.name = name->get<std::string>(),
                                 .schema = nlohmann::json::object(),
                                 .description = std::nullopt};
    if (auto schema = tool.find("inputSchema"); schema != tool.end()) entry.schema = *schema;
    if (auto text = tool.find("description"); text != tool.end() && text->is_string()) {
      entry.description = text->get<std::string>();
    }
    tools.push_back(std::move(entry));
  }
  return tools;
}

async::Task<ProbeOutcome> probe_mcp_tools(const McpProbeSpec& spec, std::chrono::milliseconds limit,
                                          platform::ChildBounds bounds) {
  // Started and asked as a relayed call starts and asks it, so that both
  // say alike why a server did not start; the limit covers the whole
  // exchange.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const mcp::McpClientTiming timing{.line_wait = limit, .call_deadline = limit};
  ProbeOutcome probed;
  std::exception_ptr failure;
  std::unique_ptr<mcp::McpStdioSession> session;
  try {
    session = co_await mcp::McpStdioSession::start(spec, timing, deadline, std::move(bounds));
    const auto reply =
        co_await session->request("tools/list", nlohmann::json::object(), "MCP tools/list");
    probed.tools = tools_from_list_reply(reply);
  } catch (const mcp::ServerStartError& e) {
    failure = std::current_exception();
    probed.failure = "it could not start: " + e.why();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (probed.failure.empty()) {
      probed.failure = "it did not list its tools: " + util::error_chain_text(failure);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      probed.slow = true;
      ZLOG_DEBUG(kBundleLogTarget, "MCP probe timed out — leaving tools empty",
                 {"error", probed.failure});
    } else {
      ZLOG_DEBUG(kBundleLogTarget, "MCP probe failed — leaving tools empty",
                 {"error", probed.failure});
    }
  }
  if (session) co_await session->end();
  co_return probed;
}

async::Task<std::pair<std::string, Tools>> probe_mcp_server(McpProbeSpec spec,
                                                            std::chrono::milliseconds limit,
                                                            platform::ChildBounds bounds) {
  auto probed = co_await probe_mcp_tools(spec, limit, std::move(bounds));
  co_return std::pair{std::move(spec.name), probed.tools ? std::move(*probed.tools) : Tools{}};
}

void apply_probed_tools(protocol::ContextBundle& bundle, std::vector<ProbeResult> results) {
  std::map<std::string, Tools> listed;
  for (auto& [name, tools] : results) {
    if (!tools.empty()) listed.insert_or_assign(std::move(name), std::move(tools));
  }
  for (auto& entry : bundle.mcp_catalog) {
    auto found = listed.find(entry.name);
    if (found == listed.end()) continue;
    entry.tools = std::move(found->second);
    listed.erase(found);
    ZLOG_DEBUG(kBundleLogTarget, "populated MCP server tools via probe", {"server", entry.name},
               {"tool_count", static_cast<std::uint64_t>(entry.tools.size())});
  }
}

async::Task<void> populate_mcp_tools_via_probe(protocol::ContextBundle& bundle,
                                               const McpServerDefinitions& definitions,
                                               std::chrono::milliseconds limit,
                                               const ServerProbes& probes, ProbeFailed failed,
                                               ProbeFailed not_started) {
  const std::vector<McpProbeSpec> specs =
      mcp_probe_specs(bundle.mcp_catalog, definitions, server_start_folder(bundle));
  if (specs.empty()) co_return;
  std::vector<ProbeOutcome> outcomes(specs.size());
  co_await probe_from(specs, 0, outcomes, limit, probes);
  std::vector<ProbeResult> results;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto& outcome = outcomes[i];
    if (outcome.not_started) {
      if (not_started) not_started(specs[i].name, *outcome.not_started);
    } else if (outcome.slow && failed) {
      failed(specs[i].name, slow_probe_words(limit));
    } else if (!outcome.failure.empty() && failed) {
      failed(specs[i].name, outcome.failure);
    }
    results.emplace_back(specs[i].name, outcome.tools ? std::move(*outcome.tools) : Tools{});
  }
  apply_probed_tools(bundle, std::move(results));
}

}  // namespace zembric::context
