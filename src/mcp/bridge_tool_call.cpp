#include "mcp/bridge_tool_call.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "async/blocking.hpp"
#include "async/outcome.hpp"
#include "core/paths.hpp"
#include "ipc/params.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "mcp/mcp_names.hpp"
#include "platform/fd_write.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kBridgeToolCallLog = "zembric_daemon::mcp_bridge";

// The error answer's message text, or `fallback`; none for an answer
// without an error.
std::optional<std::string> reply_error(const ipc::RawAnswer& reply, std::string_view fallback) {
  if (!reply.error) return std::nullopt;
  return reply.error->message.value_or(std::string(fallback));
}

Json reply_result(const ipc::RawAnswer& reply) {
  return reply.result.value_or(nullptr);
}

// A decision text outside `known` is reported by name rather than as a
// decoding failure.
std::optional<std::string> unknown_decision(const Json& result,
                                            std::initializer_list<std::string_view> known) {
  if (!result.is_object() || !result.contains("decision") || !result["decision"].is_string()) {
    return std::nullopt;
  }
  const auto decision = result["decision"].get<std::string>();
  for (const auto k : known) {
    if (decision == k) return std::nullopt;
  }
  return decision;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : compact_json(value);
}

Json text_content(std::string text) {
  return Json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// Asks the user's machine, through the donor daemon, what `hook` says about
// the call as hooks see it.
async::Task<HookStep> run_hook_step(const protocol::HookEntry& hook, const HookedCall& seen,
                                    const BridgeContext& context) {
  ipc::HookDispatchParams params{.delegation_id = context.delegation_id,
                                 .hook_id = hook.hook_id,
                                 .event = hook.event,
                                 .tool_name = seen.tool_name,
                                 .tool_args = seen.tool_args,
                                 .timeout_ms = hook.timeout_ms};
  Json params_value;
  try {
    params_value = zembric::json::write_value(params);
  } catch (const std::exception& error) {
    co_return HookStep{fmt::format("hook serialise error: {}", error.what()), {}};
  }
  auto outcome = co_await async::capture(ipc::call_raw<ipc::method::HookDispatch>(
      context.pipe_path, ipc::ServingMode::donor, std::move(params_value),
      bridge_call_options(protocol::hook_run_limit(hook.timeout_ms) +
                          context.timing.past_hook_run)));
  if (!outcome) {
    co_return HookStep{fmt::format("hook IPC failed: {}", util::outermost_message(outcome.error())),
                       {}};
  }
  const ipc::RawAnswer& reply = outcome.value();
  if (auto error = reply_error(reply, "unknown")) {
    co_return HookStep{fmt::format("hook returned error: {}", *error), {}};
  }
  const Json result = reply_result(reply);
  if (auto decision = unknown_decision(result, {"allow", "block", "modify"})) {
    co_return HookStep{fmt::format("unknown hook decision '{}'", *decision), {}};
  }
  ipc::HookDispatchResult decoded;
  try {
    decoded = zembric::json::read_value<ipc::HookDispatchResult>(result);
  } catch (const std::exception& error) {
    co_return HookStep{fmt::format("hook result decode failed: {}", error.what()), {}};
  }
  co_return hook_step(decoded.decision, std::move(decoded.modified_args), decoded.stderr_text);
}

// The deny reason, or none when granted.
async::Task<std::optional<std::string>> run_permission_step(const protocol::McpServerEntry& server,
                                                            const std::string& requested_tool,
                                                            const Json& arguments,
                                                            const BridgeContext& context) {
  ipc::PermissionDispatchParams params{.delegation_id = context.delegation_id,
                                       .server_name = server.name,
                                       .tool_name = requested_tool,
                                       .rationale = std::nullopt,
                                       .timeout_ms = kPermissionTimeoutMs};
  if (arguments.is_object() && arguments.contains("rationale") &&
      arguments["rationale"].is_string()) {
    params.rationale = arguments["rationale"].get<std::string>();
  }
  Json params_value;
  try {
    params_value = zembric::json::write_value(params);
  } catch (const std::exception& error) {
    co_return fmt::format("permission serialise error: {}", error.what());
  }
  auto outcome = co_await async::capture(ipc::call_raw<ipc::method::PermissionDispatch>(
      context.pipe_path, ipc::ServingMode::donor, std::move(params_value),
      bridge_call_options(std::chrono::milliseconds(kPermissionTimeoutMs) +
                          context.timing.margin)));
  if (!outcome) {
    co_return fmt::format("permission IPC failed: {}", util::outermost_message(outcome.error()));
  }
  const ipc::RawAnswer& reply = outcome.value();
  if (auto error = reply_error(reply, "unknown")) {
    co_return fmt::format("permission returned error: {}", *error);
  }
  const Json result = reply_result(reply);
  if (auto decision = unknown_decision(
          result, {"allow_once", "allow_for_session", "deny_once", "deny_forever"})) {
    co_return fmt::format("unknown permission decision '{}'", *decision);
  }
  ipc::PermissionDispatchResult decoded;
  try {
    decoded = zembric::json::read_value<ipc::PermissionDispatchResult>(result);
  } catch (const std::exception& error) {
    co_return fmt::format("permission result decode failed: {}", error.what());
  }
  switch (decoded.decision) {
    case protocol::PermissionDecision::allow_once:
    case protocol::PermissionDecision::allow_for_session:
      co_return std::nullopt;
    case protocol::PermissionDecision::deny_once:
    case protocol::PermissionDecision::deny_forever:
      break;
  }
  co_return decoded.reason.value_or("user denied access");
}

std::optional<std::string> proxy_server_part(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  constexpr std::string_view kSuffix = "__call";
  if (name.size() < 11 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (middle.empty()) return std::nullopt;
  return std::string(middle);
}

}  // namespace

void record_tool_duration(const util::Uuid& delegation_id, std::uint64_t duration_ms) {
  const auto id_text = delegation_id.to_string();
  std::filesystem::path path;
  try {
    path = core::product_file_path(fmt::format("tools-{}.tmp", id_text));
  } catch (...) {
    ZLOG_WARN(kBridgeToolCallLog, "cannot resolve zembric dir \u2014 tool duration not recorded",
              {"delegation_id", id_text},
              {"error", util::error_chain_text(std::current_exception())});
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ZLOG_WARN(kBridgeToolCallLog, "failed to open tool duration file", {"delegation_id", id_text},
              {"duration_ms", duration_ms}, {"error", util::os_error_message(errno)});
    return;
  }
  try {
    platform::write_all(fd, fmt::format("{}\n", duration_ms));
  } catch (...) {
    ZLOG_WARN(kBridgeToolCallLog, "failed to write tool duration", {"delegation_id", id_text},
              {"duration_ms", duration_ms},
              {"error", util::error_chain_text(std::current_exception())});
  }
  ::close(fd);
}

ipc::JsonRpcResponse mcp_tool_error_response(Json id, std::string text) {
  return ipc::jsonrpc_success_response(
      std::move(id), {{"content", text_content(std::move(text))}, {"isError", true}});
}

ipc::CallOptions bridge_call_options(std::chrono::milliseconds limit) {
  return {.wording = ipc::CallOptions::Wording::pipe_only, .limit = limit, .timing = {}};
}

namespace {

// Sends the call, as the hooks left it, to the user's side and makes its
// answer the bridge's.
async::Task<BridgeAnswer> dispatch_tool_call(Json id, const std::string& tool_name, Json arguments,
                                             const BridgeContext& context) {
  const auto delegation = context.delegation_id.to_string();
  ZLOG_INFO(kBridgeToolCallLog, "dispatching tool call via IPC", {"delegation_id", delegation},
            {"method", tool_name});
  Json dispatch_params;
  try {
    dispatch_params = zembric::json::write_value(ipc::McpDispatchToolParams{
        .delegation_id = context.delegation_id, .method = tool_name, .params = arguments});
  } catch (const std::exception& error) {
    co_return mcp_tool_error_response(std::move(id),
                                      fmt::format("serialisation error: {}", error.what()));
  }
  const auto started = std::chrono::steady_clock::now();
  auto outcome = co_await async::capture(ipc::call_raw<ipc::method::McpDispatchTool>(
      context.pipe_path, ipc::ServingMode::donor, std::move(dispatch_params),
      bridge_call_options(context.timing.dispatch_limit)));
  if (!outcome) {
    const auto message = util::outermost_message(outcome.error());
    ZLOG_WARN(kBridgeToolCallLog, "IPC call failed", {"delegation_id", delegation},
              {"name", tool_name}, {"error", message});
    co_return mcp_tool_error_response(std::move(id), fmt::format("relay error: {}", message));
  }
  const auto duration_ms = util::milliseconds_since(started);

  const ipc::RawAnswer& reply = outcome.value();
  if (auto error = reply_error(reply, "unknown IPC error")) {
    co_return BridgeAnswer{mcp_tool_error_response(std::move(id), *error), duration_ms};
  }
  const Json result = reply_result(reply);
  const auto* success =
      result.is_object() && result.contains("success") ? &result["success"] : nullptr;
  if (success != nullptr && success->is_boolean() && success->get<bool>()) {
    std::string text = result.contains("result") ? text_of(result["result"]) : std::string();
    co_return BridgeAnswer{
        ipc::jsonrpc_success_response(std::move(id), {{"content", text_content(std::move(text))}}),
        duration_ms};
  }
  std::string failure =
      result.is_object() && result.contains("error") && result["error"].is_string()
          ? result["error"].get<std::string>()
          : "tool call failed";
  // A command that exited non-zero still printed what the agent needs to
  // read (a test's failure, a compiler error, git's refusal): the output
  // travels with the failure, as it does with a success.
  if (result.is_object() && result.contains("result") && !result["result"].is_null()) {
    failure += "\n" + text_of(result["result"]);
  }
  co_return BridgeAnswer{mcp_tool_error_response(std::move(id), failure), duration_ms};
}

}  // namespace

async::Task<BridgeAnswer> handle_bridge_tool_call(Json id, Json params,
                                                  const BridgeContext& context) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    co_return ipc::jsonrpc_error_response(std::move(id), ipc::kInvalidParams,
                                          "tools/call requires params.name");
  }
  const auto tool_name = params["name"].get<std::string>();
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  const auto delegation = context.delegation_id.to_string();

  // Hooks that keep changing each other's forms are the person's to hear
  // of, named as only their machine knows them: the call as the agent made
  // it goes there, where the same hooks' kept answers refuse it again.
  auto as_made = arguments;
  auto judged = co_await judge_by_every_hook(
      context.catalog.hooks, tool_name, std::move(arguments),
      [&](const protocol::HookEntry& hook, const HookedCall& seen) -> async::Task<HookStep> {
        auto step = co_await run_hook_step(hook, seen, context);
        if (step.modified_args) {
          ZLOG_INFO(kBridgeToolCallLog,
                    "PreToolUse hook returned Modify \u2014 rewriting tool args",
                    {"delegation_id", delegation}, {"method", tool_name},
                    {"hook_id", hook.hook_id.to_string()});
        } else if (!step.block_reason) {
          ZLOG_DEBUG(kBridgeToolCallLog, "PreToolUse hook returned Allow \u2014 proceeding",
                     {"delegation_id", delegation}, {"method", tool_name},
                     {"hook_id", hook.hook_id.to_string()});
        }
        co_return step;
      });
  if (!judged.unsettled_by.empty()) {
    ZLOG_INFO(kBridgeToolCallLog,
              "PreToolUse hooks kept changing each other's forms \u2014 the user's side refuses",
              {"delegation_id", delegation}, {"method", tool_name});
    co_return co_await dispatch_tool_call(std::move(id), tool_name, std::move(as_made), context);
  }
  if (judged.block_reason) {
    ZLOG_INFO(kBridgeToolCallLog, "PreToolUse hook returned Block \u2014 tool call denied",
              {"delegation_id", delegation}, {"method", tool_name},
              {"hook_id", judged.blocked_by.value_or("")}, {"reason", *judged.block_reason});
    co_return mcp_tool_error_response(std::move(id),
                                      fmt::format("hook blocked: {}", *judged.block_reason));
  }
  arguments = std::move(judged.params);

  if (const auto server_part = proxy_server_part(tool_name)) {
    const protocol::McpServerEntry* server = nullptr;
    for (const auto& entry : context.catalog.servers) {
      if (sanitize_mcp_server_name(entry.name) == *server_part) {
        server = &entry;
        break;
      }
    }
    if (server == nullptr) {
      co_return mcp_tool_error_response(
          std::move(id), fmt::format("MCP server '{}' is not in the user's catalog", *server_part));
    }
    if (server->allowed_by_default) {
      ZLOG_DEBUG(kBridgeToolCallLog, "server allowed by default \u2014 skipping permission prompt",
                 {"delegation_id", delegation}, {"server", *server_part});
    } else {
      const std::string requested_tool =
          arguments.is_object() && arguments.contains("tool") && arguments["tool"].is_string()
              ? arguments["tool"].get<std::string>()
              : "(unspecified)";
      const auto denied = co_await run_permission_step(*server, requested_tool, arguments, context);
      if (denied) {
        ZLOG_INFO(kBridgeToolCallLog, "permission denied \u2014 refusing proxy tool",
                  {"delegation_id", delegation}, {"server", server->name}, {"reason", *denied});
        co_return mcp_tool_error_response(
            std::move(id),
            fmt::format("permission denied for {}.{}: {}", server->name, requested_tool, *denied));
      }
      ZLOG_DEBUG(kBridgeToolCallLog, "permission grant \u2014 proceeding with proxy tool",
                 {"delegation_id", delegation}, {"server", server->name});
    }
  }

  co_return co_await dispatch_tool_call(std::move(id), tool_name, std::move(arguments), context);
}

}  // namespace zembric::mcp
