#include "user/task_envelope.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "account/service_session.hpp"
#include "account/vault_client.hpp"
#include "context/context_shape.hpp"
#include "context/mcp_probe.hpp"
#include "core/sealed_box.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "protocol/sealed_contents.hpp"
#include "user/context_gate.hpp"
#include "user/log_target.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::user {

namespace {

std::string outermost(const std::exception_ptr& error) {
  const auto chain = util::error_chain(error);
  return chain.empty() ? std::string("unknown error") : chain.front();
}

context::BundleBuildOptions bundle_options(std::filesystem::path folder,
                                           protocol::ClientInfo client,
                                           std::optional<std::string> session_id) {
  return {.cwd = std::move(folder),
          .client = std::move(client),
          .session_id = std::move(session_id),
          .max_bytes = context::kDefaultInstructionCap,
          .max_history_messages = context::kDefaultHistoryMessages};
}

// How each stdio server of the build starts, whether or not it travels.
std::vector<mcp::LocalMcpServerSpec> built_servers(const context::BuiltBundle& built) {
  return context::mcp_probe_specs(built.bundle.mcp_catalog, built.mcp_definitions,
                                  context::server_start_folder(built.bundle));
}

// The project a chat turn describes: the folder the chat was started in,
// which its trust question, its context question and its file rules name.
// The daemon may have been started in another project, and that one's
// context is not the chat's to send. Only a chat that never said where it
// runs falls back to the daemon's folder.
std::filesystem::path chat_folder(const UserDaemonState& state, const util::Uuid& delegation_id,
                                  const PendingSubmission& submission) {
  if (submission.cwd) return *submission.cwd;
  if (auto folder = state.tools.cwd(delegation_id)) return *folder;
  return state.envelope_sources.daemon_folder();
}

// Lets a full bundle go through the sources' gate, or through the context
// gate when they name none.
async::Task<void> gate_bundle(UserDaemonState& state, util::Uuid id,
                              const std::filesystem::path& project,
                              protocol::ContextBundle& bundle) {
  if (const auto& gate = state.envelope_sources.gate) {
    co_await gate(state, id, project, bundle);
  } else {
    co_await gate_context_bundle(state, id, project, bundle);
  }
}

// A session's turn: a delta against the base its donor holds, filtered as
// the project says (a delta skips the gate, not the filters), or a new base
// that went through the gate.
async::Task<TurnPlan> plan_turn(UserDaemonState& state, util::Uuid id,
                                const std::filesystem::path& project, const std::string& session_id,
                                protocol::ContextBundle bundle) {
  const auto& sources = state.envelope_sources;
  auto& bases = state.envelope_caches.turn_bases;
  if (bases.entry(session_id)) {
    auto unfiltered = bundle;
    context::apply_context_filters(bundle, co_await sources.project_filters(project));
    auto plan = bases.plan(session_id, std::move(bundle));
    if (plan.delta) co_return plan;
    // The base went meanwhile: a new one has to pass the gate.
    bundle = std::move(unfiltered);
  }
  co_await gate_bundle(state, id, project, bundle);
  co_return bases.plan(session_id, std::move(bundle));
}

// The escrow copy of the prompt, when the escrow key can be had.
async::Task<std::optional<std::string>> seal_prompt_for_escrow(UserDaemonState& state,
                                                               util::Uuid id,
                                                               const std::string& prompt) {
  auto key = state.envelope_caches.escrow_key();
  if (!key) {
    std::exception_ptr failure;
    try {
      const account::ServiceSession session(state.api_base_url,
                                            account::fixed_token(state.access_token()));
      key = co_await account::fetch_escrow_public_key(session);
      state.envelope_caches.set_escrow_key(*key);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ZLOG_DEBUG(kUserLogTarget, "escrow pubkey fetch failed \u2014 no prompt recovery copy",
                 {"error", util::error_chain_text(failure)});
      co_return std::nullopt;
    }
  }
  try {
    co_return core::seal_to_escrow_b64(util::bytes_of(prompt), *key);
  } catch (const std::exception&) {
    ZLOG_WARN(kUserLogTarget, "escrow prompt seal failed \u2014 shipping without a recovery copy",
              {"delegation_id", id.to_string()},
              {"error", util::error_chain_text(std::current_exception())});
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<BuiltEnvelope> build_task_envelope(std::shared_ptr<UserDaemonState> state,
                                               util::Uuid delegation_id, std::string_view version,
                                               const PendingSubmission& submission,
                                               const core::SessionKeyBytes& session_key) {
  const auto& sources = state->envelope_sources;
  protocol::TaskEnvelope envelope{.task_id = delegation_id,
                                  .prompt = submission.prompt,
                                  .allowed_tools = {},
                                  .mcp_config = nlohmann::json::object(),
                                  .max_turns = 0,
                                  .context_bundle = std::nullopt,
                                  .turn_delta = std::nullopt};
  BuiltEnvelope built;
  std::vector<mcp::LocalMcpServerSpec> stdio_servers;

  // A session id that names an open chat session makes this one of its
  // turns: the conversation so far travels with every one of them.
  std::optional<std::vector<protocol::HistoryMessage>> chat_history;
  if (submission.session_id)
    chat_history = state->chat_sessions.find_history(*submission.session_id);
  if (chat_history) {
    // A chat session's context is its own project and its conversation so
    // far. It passes the gate once per session: later turns carry the same
    // context under the project's filters, unless its shape changed, which
    // the user has not seen yet.
    const auto& session = *submission.session_id;
    const auto folder = chat_folder(*state, delegation_id, submission);
    auto built_bundle =
        co_await sources.build_bundle(bundle_options(folder,
                                                     {.kind = "cli-chat",
                                                      .version = std::string(version),
                                                      .session_id = delegation_id.to_string()},
                                                     std::nullopt));
    auto& bundle = built_bundle.bundle;
    stdio_servers = built_servers(built_bundle);
    bundle.session_id = delegation_id;
    // The collected transcript gives way to the chat's own conversation,
    // which the donor has seen already: the project's filters are not for it.
    bundle.conversation_history.clear();
    auto shape = context::compute_shape_hash(bundle);
    if (state->chat_sessions.context_let_go(session, shape)) {
      context::apply_context_filters(bundle, co_await sources.project_filters(folder));
    } else {
      co_await gate_bundle(*state, delegation_id, folder, bundle);
      state->chat_sessions.let_context_go(session, std::move(shape));
    }
    bundle.conversation_history = std::move(*chat_history);
    envelope.context_bundle = std::move(bundle);
  } else if (submission.cwd) {
    auto built_bundle =
        co_await sources.build_bundle(bundle_options(*submission.cwd,
                                                     {.kind = "zembric-daemon",
                                                      .version = std::string(version),
                                                      .session_id = submission.session_id},
                                                     submission.session_id));
    auto& bundle = built_bundle.bundle;
    stdio_servers = built_servers(built_bundle);
    if (submission.session_id) {
      auto plan = co_await plan_turn(*state, delegation_id, *submission.cwd, *submission.session_id,
                                     std::move(bundle));
      if (plan.bundle) {
        envelope.context_bundle = *plan.bundle;
      } else {
        envelope.turn_delta = *plan.delta;
      }
      built.turn_plan.emplace(*submission.session_id, std::move(plan));
    } else {
      co_await gate_bundle(*state, delegation_id, *submission.cwd, bundle);
      envelope.context_bundle = std::move(bundle);
    }
  }

  const auto policy = co_await resolve_content_policy(*state);
  std::string screened = submission.prompt;
  if (envelope.context_bundle) append_bundle_text_for_policy(screened, *envelope.context_bundle);
  screen_outgoing_text(policy ? &*policy : nullptr, screened, sources.policy_keys,
                       [](std::string_view warning) { ZLOG_WARN(kUserLogTarget, warning); });

  const auto json_text = util::with_context("serialising TaskEnvelope to JSON",
                                            [&] { return json::write_text(envelope); });
  built.envelope_b64 =
      util::encode_base64url(core::seal_envelope(session_key.span(), util::bytes_of(json_text)));
  // What travelled bounds which of the user's MCP servers and hooks the
  // donor's agent may call in this delegation.
  if (envelope.context_bundle) {
    state->tools.record_shipped_catalog(delegation_id, envelope.context_bundle->mcp_catalog,
                                        envelope.context_bundle->hook_catalog, stdio_servers);
  } else if (built.turn_plan) {
    // A delta's donor holds the base's catalogs, patched where it changed.
    const auto& plan = built.turn_plan->second;
    state->tools.record_shipped_catalog(delegation_id, plan.mcp_catalog(), plan.hook_catalog(),
                                        stdio_servers);
  }
  built.escrow_b64 = co_await seal_prompt_for_escrow(*state, delegation_id, submission.prompt);
  if (submission.session_id) state->delegations.link_session(delegation_id, *submission.session_id);
  co_return built;
}

async::Task<std::optional<ContentPolicy>> resolve_content_policy(UserDaemonState& state) {
  auto& caches = state.envelope_caches;
  const auto cached = caches.content_policy();
  if (cached) {
    const auto now = state.now();
    if (now < cached->fetched_at || std::chrono::duration_cast<std::chrono::seconds>(
                                        now - cached->fetched_at) < kContentPolicyFresh) {
      co_return cached->policy;
    }
  }
  std::exception_ptr failure;
  try {
    const account::ServiceSession session(state.api_base_url,
                                          account::fixed_token(state.access_token()));
    auto policy = co_await fetch_content_policy(session);
    caches.set_content_policy({state.now(), policy});
    co_return policy;
  } catch (...) {
    failure = std::current_exception();
  }
  ZLOG_WARN(kUserLogTarget, fmt::format("content policy fetch failed: {}", outermost(failure)));
  if (cached) co_return cached->policy;
  co_return std::nullopt;
}

void append_bundle_text_for_policy(std::string& text, const protocol::ContextBundle& bundle) {
  const auto& texts = bundle.system_instructions;
  for (const auto* part :
       {&texts.claude_md, &texts.user_global, &texts.agents_md, &texts.gemini_md}) {
    if (!part->empty()) text.append("\n").append(*part);
  }
  for (const auto& server : bundle.mcp_catalog) text.append("\n").append(server.name);
}

}  // namespace zembric::user
