#include "context/probe_command.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "mcp/server_start.hpp"
#include "mcp/stdio_client.hpp"
#include "platform/child_bounds.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

namespace asio = boost::asio;

std::string outermost(const std::exception_ptr& error) {
  return util::error_chain(error).front();
}

mcp::LocalMcpServerSpec started_spec(const LocalMcpServerSpec& spec,
                                     const std::optional<std::filesystem::path>& own_folder) {
  mcp::LocalMcpServerSpec started{
      .name = spec.name, .command = spec.command, .args = spec.args, .env = spec.env};
  started.folder = spec.folder;
  if (!started.folder && own_folder) {
    started.folder = util::decode_utf8_lossy(own_folder->string());
    started.placed_here = true;
  }
  return started;
}

std::string tool_list_text(const nlohmann::json& reply) {
  std::vector<std::string> names;
  const auto result = reply.find("result");
  if (result != reply.end() && result->is_object()) {
    const auto tools = result->find("tools");
    if (tools != result->end() && tools->is_array()) {
      for (const auto& tool : *tools) {
        if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
          names.push_back(tool["name"].get<std::string>());
        }
      }
    }
  }
  return fmt::format("OK - {} tool(s): {}\n", names.size(), fmt::join(names, ", "));
}

// The text that completes the server's line.
async::Task<std::string> probe_one(const LocalMcpServerSpec& spec,
                                   const ProbeCommandOptions& options) {
  std::unique_ptr<mcp::McpStdioSession> session;
  try {
    // The person's own command, run at their word: as their shell would.
    session = co_await mcp::McpStdioSession::start(started_spec(spec, options.own_folder),
                                                   {.line_wait = options.line_limit}, std::nullopt,
                                                   platform::ChildBounds::unconfined());
  } catch (const mcp::ServerStartError& e) {
    co_return "FAILED to spawn: " + e.why() + "\n";
  }
  std::string outcome;
  try {
    outcome = tool_list_text(
        co_await session->request("tools/list", nlohmann::json::object(), "MCP tools/list"));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    outcome = "connected but tools/list failed: " + outermost(std::current_exception()) + "\n";
  } catch (...) {
    outcome = "connected but tools/list failed: " + outermost(std::current_exception()) + "\n";
  }
  co_await session->end();
  co_return outcome;
}

}  // namespace

async::Task<void> run_context_probe(std::vector<LocalMcpServerSpec> specs,
                                    ProbeCommandOptions options) {
  const auto print = options.print ? options.print : [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  std::erase_if(specs, [](const auto& spec) { return !spec.command; });
  if (specs.empty()) {
    print("No stdio MCP servers found in your local Claude/Gemini config.\n");
    co_return;
  }
  for (const auto& spec : specs) {
    print(fmt::format("[{}] {} ... ", spec.source, spec.name));
    print(co_await probe_one(spec, options));
  }
}

async::Task<void> run_context_probe(std::filesystem::path own_folder) {
  ProbeCommandOptions options;
  options.own_folder = std::move(own_folder);
  co_await run_context_probe(collect_local_stdio_mcp_servers(), std::move(options));
}

}  // namespace zembric::context
