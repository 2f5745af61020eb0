#include "platform_mcp/task_tools.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "async/blocking.hpp"
#include "core/sealed_box.hpp"
#include "core/user_keys.hpp"
#include "http/id_path.hpp"
#include "json/io.hpp"
#include "platform_mcp/api_client.hpp"
#include "platform_mcp/request_parts.hpp"
#include "platform_mcp/tool_args.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::platform_mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";
constexpr std::uint64_t kDefaultMaxCoins = 1000;
constexpr std::uint64_t kDefaultWaitSecs = 10;

std::optional<std::string> text_member(const Json& object, std::string_view name) {
  return json_str_field(object, name);
}

std::string error_message_of(const ipc::RemoteRefusal& refusal) {
  return refusal.message.value_or("unknown error");
}

std::optional<std::string> current_folder_text() {
  std::error_code ec;
  const auto folder = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return util::decode_utf8_lossy(folder.native());
}

// Awaits `operation`; its failure gets `failure_context` as its own message.
template <class T>
async::Task<T> in_context(async::Task<T> operation, std::string failure_context) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    util::rethrow_with_context(std::move(failure_context));
  }
}

// Calls the daemon; a failure of the exchange itself gets `failure_context`
// as its own message.
template <class Method>
async::Task<ipc::RawAnswer> daemon_call(ToolContext& context, Json params,
                                        std::string_view failure_context) {
  return in_context(call_user_daemon<Method>(context.daemon, std::move(params)),
                    std::string(failure_context));
}

async::Task<void> ensure_daemon(ToolContext& context, std::string_view failure_context) {
  return in_context(ensure_user_daemon_running(context.daemon, kOnDemandDaemonIdleSecs),
                    std::string(failure_context));
}

// The oldest prompt waiting for the user, if any. It is never answered here:
// only the person at this machine decides what a donor's agent may use.
async::Task<std::string> pending_permission_notice(ToolContext& context) {
  try {
    const auto reply = co_await call_user_daemon<ipc::method::PermissionNextPending>(
        context.daemon, {{"timeout_ms", 0}});
    const auto& result = reply.result;
    if (!result || !result->is_object()) co_return std::string();
    const auto prompt = result->find("prompt");
    if (prompt == result->end() || !prompt->is_object()) co_return std::string();
    co_return fmt::format(
        "\n\nA permission prompt is waiting: the donor's agent of task {} asks to use {}.{}. "
        "Zembric does not answer it for you; the user can allow or deny it with `zembric-daemon "
        "permission prompt` in a terminal.",
        text_member(*prompt, "delegation_id").value_or("?"),
        text_member(*prompt, "server_name").value_or("?"),
        text_member(*prompt, "tool_name").value_or("?"));
  } catch (const std::exception&) {
    co_return std::string();
  }
}

// The durable copy of a finished result, sealed to the user's key; none when
// anything on the way fails or finds nothing.
async::Task<std::optional<std::string>> durable_result(ToolContext& context,
                                                       const std::string& task_id) {
  try {
    const auto id = util::Uuid::parse(task_id);
    auto load = context.load_user_keys ? context.load_user_keys
                                       : [] { return core::load_cached_user_keys(); };
    auto keys = co_await async::run_blocking(std::move(load));
    if (!keys) co_return std::nullopt;
    const auto response = co_await context.session.send(
        http::Request{.path = http::path_with_id("/delegations/", id, "/durable-result")});
    if (response.status == 404 || !response.ok()) co_return std::nullopt;
    const auto body = zembric::json::read_text<nlohmann::json>(response.body);
    const auto sealed = text_member(body, "resultSealedUser");
    if (!sealed) co_return std::nullopt;
    const auto plain = core::open_sealed_result_b64(*keys, *sealed);
    const std::string_view bytes(reinterpret_cast<const char*>(plain.data()), plain.size());
    co_return fmt::format("Status: COMPLETED (from durable store)\n\n{}",
                          util::decode_utf8_lossy(bytes));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::string outcome_text(const Json& result) {
  const auto status = text_member(result, "status").value_or("");
  if (status == "failed") {
    const auto code = text_member(result, "failure_code").value_or("UNKNOWN");
    const auto reason = text_member(result, "failure_reason").value_or("");
    if (!reason.empty()) return fmt::format("Status: FAILED [{}]: {}", code, reason);
    return fmt::format("Status: FAILED [{}] - the task did not produce a result.", code);
  }
  if (status == "ready") {
    return fmt::format("Status: COMPLETED  [{} prompt + {} completion tokens, {} ms]\n\n{}",
                       count_arg(result, "prompt_tokens").value_or(0),
                       count_arg(result, "completion_tokens").value_or(0),
                       count_arg(result, "duration_ms").value_or(0),
                       text_member(result, "result").value_or(""));
  }
  return {};
}

async::Task<std::string> running_text(ToolContext& context, const std::string& task_id,
                                      std::uint64_t waited) {
  try {
    const auto reply = co_await call_user_daemon<ipc::method::DelegationPeekOutput>(
        context.daemon, {{"delegation_id", task_id}, {"offset", 0}});
    if (const auto& result = reply.result) {
      const auto output = text_member(*result, "output");
      if (output && !util::is_blank(*output)) {
        co_return fmt::format(
            "Status: still running. Output so far:\n\n{}\n\n(Call zembric_task_result again with "
            "the same Task ID for more.)",
            *output);
      }
    }
  } catch (const std::exception&) {
  }
  co_return fmt::format(
      "Status: still running. Check again shortly with the same Task ID (this waited {}s).",
      waited);
}

std::string task_line(const Json& task) {
  if (!task.is_object()) return "- ?  [?]  \n";
  std::string state = "?";
  if (task.contains("state")) {
    state = text_member(task, "state").value_or("?");
  } else {
    state = text_member(task, "status").value_or("?");
  }
  return fmt::format("- {}  [{}]  {}\n", text_member(task, "id").value_or("?"), state,
                     text_member(task, "createdAt").value_or(""));
}

}  // namespace

async::Task<std::string> submit_task(const Json& args, ToolContext& context) {
  const auto prompt = json_str_field(args, "prompt");
  if (!prompt || util::is_blank(*prompt)) throw util::Error("`prompt` is required");
  const auto model = json_str_field(args, "model").value_or(std::string(kDefaultModel));
  const auto max_coins = count_arg(args, "maxCoins").value_or(kDefaultMaxCoins);

  Json params = {{"prompt", *prompt}, {"model_requested", model}, {"max_coins", max_coins}};
  if (auto cwd = current_folder_text()) params["cwd"] = *cwd;

  co_await ensure_daemon(context, "starting the user daemon (needed to run a delegation)");
  const auto reply = co_await daemon_call<ipc::method::DelegationSubmit>(
      context, std::move(params), "submitting the delegation to the user daemon");
  if (reply.error) {
    throw util::Error(fmt::format("delegation.submit failed: {}", error_message_of(*reply.error)));
  }
  const auto& result = reply.result;
  if (!result) throw util::Error("delegation.submit: response missing 'result'");
  co_return fmt::format(
      "Task submitted (running in the background with your local project context, end-to-end "
      "encrypted - this did not block).\n- Task ID: {}\n- Estimated cost: {}-{} coins (cap "
      "{})\n\nFetch the answer with `zembric_task_result` using this Task ID, or list recent "
      "tasks with `zembric_task_list`.",
      text_member(*result, "delegation_id").value_or("(unknown)"),
      count_arg(*result, "estimated_coins_low").value_or(0),
      count_arg(*result, "estimated_coins_high").value_or(0), max_coins);
}

async::Task<std::string> task_result(const Json& args, ToolContext& context) {
  const bool has_task_id = args.is_object() && args.contains("taskId");
  const auto task_id = json_str_field(args, has_task_id ? "taskId" : "delegationId");
  if (!task_id) throw util::Error("`taskId` is required");
  const auto wait = count_arg(args, "timeoutSeconds").value_or(kDefaultWaitSecs);

  co_await ensure_daemon(context, "starting the user daemon (needed to read a delegation result)");
  const auto notice = co_await pending_permission_notice(context);

  const auto reply = co_await daemon_call<ipc::method::DelegationAwaitResult>(
      context, {{"delegation_id", *task_id}, {"timeout_secs", wait}},
      "reading the delegation result from the user daemon");
  if (reply.error) {
    throw util::Error(
        fmt::format("delegation.await_result failed: {}", error_message_of(*reply.error)));
  }
  const auto& result = reply.result;
  if (!result) {
    throw util::Error("delegation.await_result: response missing 'result'");
  }
  if (auto text = outcome_text(*result); !text.empty()) co_return text + notice;
  if (auto durable = co_await durable_result(context, *task_id)) co_return *durable + notice;
  co_return co_await running_text(context, *task_id, wait) + notice;
}

async::Task<std::string> task_list(const Json& args, ToolContext& context) {
  Query query;
  query.add("page", count_arg(args, "page").value_or(0))
      .add("size", page_size(count_arg(args, "size")));
  const auto reply = co_await api_get_json(context.session, "/delegations?" + query.text());

  Json tasks = Json::array();
  if (reply.is_object() && reply.contains("content") && reply["content"].is_array()) {
    tasks = reply["content"];
  } else if (reply.is_array()) {
    tasks = reply;
  }
  if (tasks.empty()) co_return "No tasks found.";
  std::string text = "Recent tasks (newest first):\n";
  for (const auto& task : tasks) text += task_line(task);
  co_return text;
}

}  // namespace zembric::platform_mcp
