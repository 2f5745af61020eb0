#include "context/mcp_probe.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>

#include "async/blocking.hpp"
#include "context/bundle_files.hpp"
#include "core/version.hpp"
#include "log/log.hpp"
#include "platform/child_process.hpp"
#include "util/error.hpp"

namespace zembric::context {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A server that writes a longer line without a line break is not an MCP
// server; the cap keeps it from filling memory before the time limit.
constexpr std::size_t kMaxProbeLine = std::size_t{16} << 20;

using Tools = std::vector<protocol::McpToolEntry>;

class ProbeChannel {
 public:
  explicit ProbeChannel(platform::ChildProcess& child) : child_(child) {}

  async::Task<void> send(const nlohmann::json& message) {
    std::string line = message.dump() + "\n";  // members in ascending key order
    co_await asio::async_write(*child_.stdin_pipe(), asio::buffer(line), asio::use_awaitable);
  }

  // The reply to request `id`: lines that are not JSON objects, notifications
  // and the server's own requests are passed over.
  async::Task<nlohmann::json> reply_to(int id) {
    while (true) {
      auto [ec, size] = co_await asio::async_read_until(
          *child_.stdout_pipe(), asio::dynamic_buffer(buffer_, kMaxProbeLine), '\n',
          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) throw util::Error("server closed stdout before its reply");
      if (ec == asio::error::not_found) throw util::Error("server wrote an over-long line");
      if (ec) throw boost::system::system_error(ec);
      const std::string line = buffer_.substr(0, size);
      buffer_.erase(0, size);
      const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_object() || message.contains("method")) continue;
      const auto found = message.find("id");
      if (found != message.end() && found->is_number_integer() && *found == id) co_return message;
    }
  }

 private:
  platform::ChildProcess& child_;
  std::string buffer_;
};

async::Task<Tools> probe_exchange(platform::ChildProcess& child) {
  ProbeChannel channel(child);
  co_await channel.send(
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params",
        {{"protocolVersion", "2024-11-05"},
         {"capabilities", nlohmann::json::object()},
         {"clientInfo",
          {{"name", "zembric-context-probe"}, {"version", std::string(core::kDaemonVersion)}}}}}});
  co_await channel.reply_to(1);
  co_await channel.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  co_await channel.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  co_return tools_from_list_reply(co_await channel.reply_to(2));
}

struct ExchangeOutcome {
  Tools tools;
  std::optional<std::string> error;
};

async::Task<ExchangeOutcome> guarded_exchange(platform::ChildProcess& child) {
  try {
    co_return ExchangeOutcome{co_await probe_exchange(child), std::nullopt};
  } catch (...) {
    co_return ExchangeOutcome{{}, util::error_chain_text(std::current_exception())};
  }
}

async::Task<void> expire(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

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

// Why a server that was probed listed nothing: what it was started from
// tells, when it can, else what the exchange met.
async::Task<std::string> probe_failure(const McpProbeSpec& spec, std::string met) {
  auto why = co_await async::run_blocking([spec] { return mcp::start_failure_note(spec); });
  co_return why.empty() ? std::move(met) : std::move(why);
}

}  // namespace

ServerProbes ServerProbes::unbounded() {
  ServerProbes all;
  all.run = [](McpProbeSpec, std::chrono::milliseconds limit, ProbeStart start) {
    return start(platform::ChildBounds::unconfined(), limit);
  };
  return all;
}

McpProbeSpec ServerProbes::placed(McpProbeSpec spec) const {
  if (!spec.folder && own_folder) {
    spec.folder = path_text(*own_folder);
    spec.placed_here = true;
  }
  return spec;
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
  const auto child_spec = mcp::server_child_spec(spec, bounds);
  std::optional<platform::ChildProcess> child;
  std::string met;
  try {
    child.emplace(platform::ChildProcess::spawn(co_await asio::this_coro::executor, child_spec));
  } catch (...) {
    met = "it could not be started: " + util::error_chain_text(std::current_exception());
  }
  if (!child) {
    co_return ProbeOutcome{std::nullopt, co_await probe_failure(spec, std::move(met)),
                           std::nullopt};
  }
  if (child->stdin_pipe() == nullptr || child->stdout_pipe() == nullptr) {
    co_return ProbeOutcome{std::nullopt, "its standard input and output are not piped",
                           std::nullopt};
  }

  auto outcome = co_await (guarded_exchange(*child) || expire(limit));
  ProbeOutcome probed;
  if (auto* exchanged = std::get_if<0>(&outcome)) {
    if (exchanged->error) {
      ZLOG_DEBUG(kBundleLogTarget, "MCP probe failed — leaving tools empty",
                 {"error", *exchanged->error});
      met = "it did not list its tools: " + *exchanged->error;
    } else {
      probed.tools = std::move(exchanged->tools);
    }
  } else {
    ZLOG_DEBUG(kBundleLogTarget, "MCP probe timed out — leaving tools empty");
    met = fmt::format("it did not list its tools within {} ms", limit.count());
  }
  if (!child->try_wait()) {
    // Reaped by awaiting its end rather than by a blocking wait on the I/O
    // thread, so that servers probed side by side also end side by side.
    ::kill(-child->pid(), SIGKILL);
    try {
      co_await child->wait();
    } catch (...) {
      // Reaped when the handle goes.
    }
  }
  if (!probed.tools) probed.failure = co_await probe_failure(spec, std::move(met));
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
    } else if (!outcome.failure.empty() && failed) {
      failed(specs[i].name, outcome.failure);
    }
    results.emplace_back(specs[i].name, outcome.tools ? std::move(*outcome.tools) : Tools{});
  }
  apply_probed_tools(bundle, std::move(results));
}

}  // namespace zembric::context
