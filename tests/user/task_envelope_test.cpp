// The task envelope as the builder seals it and the hand-over that posts it
// once: what context travels (none, a gated bundle, a turn delta honouring
// the project's filters), the content policy's screening and its cache, the
// escrow copy, and when a turn-delta base is remembered or dropped.

#include "user/task_envelope.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agent_reach/edit_folder_turns.hpp"
#include "context/context_shape.hpp"
#include "core/sealed_box.hpp"
#include "json/io.hpp"
#include "support/async_sleep.hpp"
#include "support/log_capture.hpp"
#include "support/policy_standin.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "support/trusted_project.hpp"
#include "user/envelope_inputs.hpp"
#include "user/result_handlers.hpp"
#include "user/task_start.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

using namespace std::chrono_literals;

protocol::HistoryMessage message(std::string content) {
  return {.role = "user", .content = std::move(content), .tool_calls = {}, .ts = {}};
}

core::SessionKeyBytes fixed_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(3);
  return core::SessionKeyBytes(std::span<const std::uint8_t, 32>(bytes));
}

class TaskEnvelopeTest : public test::TempHomeTest {
 protected:
  TaskEnvelopeTest() {
    service_.on(
        "GET", "/escrow/public-key",
        test::StandinResponse::json(
            200, nlohmann::json{{"publicKey", util::encode_base64url(escrow_.public_key)}}.dump()));
    service_.on("POST", "/delegations/*/envelope", test::StandinResponse::json(200, "{}"));
    bundle_.bundle_version = "1";
    bundle_.system_instructions.claude_md = "project notes";
    bundle_.mcp_catalog.push_back(
        {.name = "files", .transport = "stdio", .tools = {}, .allowed_by_default = false});
    bundle_.conversation_history = {message("first")};
    fresh_state();
  }

  // A daemon that has fetched nothing yet.
  void fresh_state() {
    state_ = std::make_shared<UserDaemonState>(service_.base_url(), runtime_.executor(),
                                               [this] { return now_; });
    state_->set_access_token("user-token");
    auto& sources = state_->envelope_sources;
    sources.build_bundle =
        [this](context::BundleBuildOptions options) -> async::Task<context::BuiltBundle> {
      built_for_.push_back(options.cwd);
      auto copy = bundle_;
      copy.client = options.client;
      copy.workdir.root = options.cwd.string();
      co_return context::BuiltBundle{std::move(copy), definitions_};
    };
    sources.gate = [this](UserDaemonState&, util::Uuid, std::filesystem::path project,
                          protocol::ContextBundle& bundle) -> async::Task<void> {
      ++gated_;
      gated_for_.push_back(std::move(project));
      if (reject_) throw util::Error("context-bundle confirmation rejected");
      context::apply_context_filters(bundle, filters_);
      co_return;
    };
    sources.project_filters =
        [this](std::filesystem::path project) -> async::Task<context::ContextFilters> {
      filtered_for_.push_back(std::move(project));
      co_return filters_;
    };
    sources.daemon_folder = [] { return std::filesystem::path("/daemon/folder"); };
  }

  BuiltEnvelope build(PendingSubmission submission) {
    BuiltEnvelope built;
    runtime_.block_on([&]() -> async::Task<void> {
      built = co_await build_task_envelope(state_, id_, "0.4.15", submission, key_);
    });
    return built;
  }

  std::string build_failure(PendingSubmission submission) {
    try {
      build(std::move(submission));
    } catch (const std::exception&) {
      return util::error_chain_text(std::current_exception());
    }
    return "";
  }

  protocol::TaskEnvelope opened(const BuiltEnvelope& built) {
    const auto plain = core::open_envelope(key_.span(), util::decode_base64url(built.envelope_b64));
    return json::read_text<protocol::TaskEnvelope>(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  }

  void post(BuiltEnvelope built) {
    runtime_.block_on(
        [&]() -> async::Task<void> { co_await post_task_envelope(state_, id_, std::move(built)); });
  }

  // The donor's answer when it lacks the session's base.
  void fail_asking_for_the_base() {
    protocol::TaskResultPayload result;
    result.delegation_id = id_;
    result.exit_code = 1;
    result.encrypted_envelope = util::encode_base64url(core::seal_envelope(
        key_.span(), util::bytes_of("cached base missing: resend the base bundle")));
    state_->delegations.set_session_key(id_, std::make_shared<const core::SessionKeyBytes>(key_));
    DelegationFrameHandlers handlers(state_);
    runtime_.block_on([&]() -> async::Task<void> { co_await handlers.task_result(result); });
  }
  static constexpr const char* kCacheMiss =
      "donor cache miss detected — evicted chat session; next submit for this client session "
      "will ship a fresh base bundle";

  std::size_t requests_to(std::string_view path_end) const {
    std::size_t count = 0;
    for (const auto& request : service_.requests()) count += request.path.ends_with(path_end);
    return count;
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv strict_{"ZEMBRIC_POLICY_STRICT", std::nullopt};
  test::ServiceStandin service_;
  test::PolicyStandin policy_{service_};
  test::ScopedEnv policy_key_{"ZEMBRIC_POLICY_PUBKEY", policy_.public_key_b64()};
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
  async::Runtime runtime_;
  test::LogCapture logs_;
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<UserDaemonState> state_;
  util::Uuid id_ = util::Uuid::v4();
  core::SessionKeyBytes key_ = fixed_key();
  protocol::ContextBundle bundle_;
  context::McpServerDefinitions definitions_;
  context::ContextFilters filters_;
  std::vector<std::filesystem::path> built_for_;
  std::vector<std::filesystem::path> gated_for_;
  std::vector<std::filesystem::path> filtered_for_;
  int gated_ = 0;
  bool reject_ = false;
};

TEST_F(TaskEnvelopeTest, APromptWithoutAFolderTravelsAloneWithItsEscrowCopy) {
  const auto built = build({.prompt = "just this"});
  const auto envelope = opened(built);
  EXPECT_EQ(envelope.task_id, id_);
  EXPECT_EQ(envelope.prompt, "just this");
  EXPECT_TRUE(envelope.allowed_tools.empty());
  EXPECT_EQ(envelope.mcp_config, nlohmann::json::object());
  EXPECT_FALSE(envelope.context_bundle || envelope.turn_delta);
  EXPECT_EQ(gated_, 0);
  EXPECT_TRUE(built_for_.empty());
  ASSERT_TRUE(built.escrow_b64);
  const auto escrow = core::open_box(util::decode_base64url(*built.escrow_b64), escrow_);
  EXPECT_EQ(std::string(escrow.begin(), escrow.end()), "just this");
}

TEST_F(TaskEnvelopeTest, AProjectBundlePassesTheGateAndIsScreenedAsFiltered) {
  filters_.include_mcp_catalog = false;
  const auto envelope = opened(build({.prompt = "p", .cwd = "/work/project"}));
  EXPECT_EQ(gated_, 1);
  ASSERT_TRUE(envelope.context_bundle);
  EXPECT_EQ(envelope.context_bundle->client.kind, "zembric-daemon");
  EXPECT_TRUE(envelope.context_bundle->mcp_catalog.empty());

  // A blocked term only in the part the filters keep home does not block...
  policy_.set_terms({"files"}, {});
  now_ += 301s;
  EXPECT_EQ(build_failure({.prompt = "p", .cwd = "/work/project"}), "");
  // ...one in a part that travels does.
  policy_.set_terms({"notes"}, {});
  now_ += 301s;
  EXPECT_EQ(build_failure({.prompt = "p", .cwd = "/work/project"}),
            "content policy: request blocked by rule 'notes'. Edit the prompt or context and try "
            "again.");
  reject_ = true;
  EXPECT_EQ(build_failure({.prompt = "p", .cwd = "/work/project"}),
            "context-bundle confirmation rejected");
}

TEST_F(TaskEnvelopeTest, ThePolicyIsFetchedOncePer300SecondsAndAStaleOneServesWhileFetchesFail) {
  build({.prompt = "a"});
  now_ += 299s;
  build({.prompt = "b"});
  EXPECT_EQ(requests_to("/policy/content"), 1u);
  now_ += 1s;
  build({.prompt = "c"});
  EXPECT_EQ(requests_to("/policy/content"), 2u);

  // The service goes away: the cached policy still screens, with a warning.
  policy_.set_terms({"secret"}, {});
  service_.on("GET", "/policy/content", test::StandinResponse::text(503, "down"));
  now_ += 3600s;
  EXPECT_EQ(build_failure({.prompt = "ok"}), "");
  EXPECT_TRUE(logs_.contains("WARN",
                             "content policy fetch failed: fetching content policy: "
                             "HTTP 503 Service Unavailable: down"))
      << logs_.lines().size();
  // Without any policy, strict mode (the default) refuses.
  fresh_state();
  EXPECT_EQ(build_failure({.prompt = "ok"}),
            "content policy unavailable and strict mode is on — refusing to send");
}

TEST_F(TaskEnvelopeTest, AFailedEscrowFetchShipsWithoutACopyAndIsTriedAgain) {
  service_.on("GET", "/escrow/public-key", test::StandinResponse::text(500, "no key"));
  EXPECT_FALSE(build({.prompt = "a"}).escrow_b64);
  EXPECT_FALSE(build({.prompt = "b"}).escrow_b64);
  EXPECT_EQ(requests_to("/escrow/public-key"), 2u);
}

TEST_F(TaskEnvelopeTest, ABaseIsRememberedOnlyOncePostedAndDeltasHonourTheFilters) {
  const PendingSubmission turn{.prompt = "p", .cwd = "/work/project", .session_id = "agent-1"};
  auto first = build(turn);
  ASSERT_TRUE(opened(first).context_bundle);
  // Not posted: the next turn ships a base again, through the gate again.
  auto again = build(turn);
  ASSERT_TRUE(opened(again).context_bundle);
  EXPECT_EQ(gated_, 2);
  post(std::move(again));
  EXPECT_EQ(state_->delegation_phase(id_), "running");

  // The project stops sending its history: a delta carries none of it.
  filters_.include_history = false;
  bundle_.conversation_history.push_back(message("second"));
  const auto delta = opened(build(turn));
  EXPECT_EQ(gated_, 2);  // a delta skips the gate...
  ASSERT_TRUE(delta.turn_delta);
  EXPECT_FALSE(delta.context_bundle);
  EXPECT_TRUE(delta.turn_delta->new_messages.empty());  // ...not the filters
  EXPECT_EQ(delta.turn_delta->turn_number, 1u);

  // The donor lost the base: the result asks for it again, and it is evicted.
  fail_asking_for_the_base();
  EXPECT_FALSE(state_->envelope_caches.turn_bases.entry("agent-1"));
  EXPECT_TRUE(logs_.contains("WARN", kCacheMiss));
}

TEST_F(TaskEnvelopeTest, AResultAskingForABaseNeverRememberedEvictsNothing) {
  build({.prompt = "p", .cwd = "/work/project", .session_id = "agent-1"});  // never posted
  fail_asking_for_the_base();
  EXPECT_TRUE(logs_.contains("INFO", "task result decrypted"));
  EXPECT_FALSE(logs_.contains("WARN", kCacheMiss));
}

// Each turn of a session is a delegation of its own. What its donor may call
// is what the donor holds for that turn: the base's catalogs, with a delta's
// patches in place of the parts it replaced.
TEST_F(TaskEnvelopeTest, ADeltaTurnMayCallWhatTheBaseShippedAndWhatItsPatchesReplace) {
  const protocol::HookEntry hook{util::Uuid::v4(), "PreToolUse", "*", std::nullopt, 5000};
  bundle_.hook_catalog = {hook};
  const PendingSubmission turn{.prompt = "p", .cwd = "/work/project", .session_id = "agent-1"};
  const auto servers_of = [this](const util::Uuid& id) {
    const auto shipped = state_->tools.shipped_catalog(id);
    return shipped ? shipped->mcp_servers : std::set<std::string>{"(nothing recorded)"};
  };
  post(build(turn));

  id_ = util::Uuid::v4();
  auto unchanged = build(turn);
  ASSERT_TRUE(opened(unchanged).turn_delta);
  EXPECT_FALSE(opened(unchanged).turn_delta->mcp_catalog_patch);
  EXPECT_EQ(servers_of(id_), std::set<std::string>{"files"});
  EXPECT_EQ(state_->tools.shipped_catalog(id_)->hooks, std::vector{hook});
  post(std::move(unchanged));

  id_ = util::Uuid::v4();
  bundle_.mcp_catalog.push_back(
      {.name = "search", .transport = "stdio", .tools = {}, .allowed_by_default = false});
  const auto patched = opened(build(turn));
  ASSERT_TRUE(patched.turn_delta && patched.turn_delta->mcp_catalog_patch);
  EXPECT_FALSE(patched.turn_delta->hook_catalog_patch);
  EXPECT_EQ(servers_of(id_), (std::set<std::string>{"files", "search"}));
  EXPECT_EQ(state_->tools.shipped_catalog(id_)->hooks, std::vector{hook});

  // A patch that empties a catalog leaves nothing to call.
  id_ = util::Uuid::v4();
  bundle_.mcp_catalog.clear();
  bundle_.hook_catalog.clear();
  const auto emptied = opened(build(turn));
  ASSERT_TRUE(emptied.turn_delta && emptied.turn_delta->hook_catalog_patch);
  EXPECT_EQ(servers_of(id_), std::set<std::string>{});
  EXPECT_TRUE(state_->tools.shipped_catalog(id_)->hooks.empty());
}

// A relayed call starts a stdio server that travelled exactly as the
// definition its catalog entry was built from: program, text arguments,
// text environment and folder (its own; one that names none is placed only
// as it starts, never in the project, which the agent writes). A server that
// did not travel, or is reached by URL, has nothing to start; a later turn's
// definition is the one that starts.
TEST_F(TaskEnvelopeTest, TheServersThatTravelledStartAsTheirDefinitionsSay) {
  bundle_.mcp_catalog.push_back(
      {.name = "web", .transport = "http", .tools = {}, .allowed_by_default = false});
  definitions_ = {{"files",
                   {{"command", "srv"},
                    {"args", {"a", 1, "b"}},
                    {"env", {{"KEY", "v"}, {"NUMBER", 2}}},
                    {"cwd", "/srv/run"}}},
                  {"web", {{"url", "https://mcp.example"}}},
                  {"stays", {{"command", "never"}}}};
  const PendingSubmission turn{.prompt = "p", .cwd = "/work/project", .session_id = "agent-1"};
  post(build(turn));
  const mcp::LocalMcpServerSpec first{"files", "srv", {"a", "b"}, {{"KEY", "v"}}, "/srv/run"};
  EXPECT_EQ(state_->tools.stdio_server(id_, "files"), first);
  EXPECT_FALSE(state_->tools.stdio_server(id_, "web"));
  EXPECT_FALSE(state_->tools.stdio_server(id_, "stays"));

  id_ = util::Uuid::v4();
  definitions_["files"] = {{"command", "srv2"}};
  ASSERT_TRUE(opened(build(turn)).turn_delta);
  const mcp::LocalMcpServerSpec later{"files", "srv2", {}, {}, std::nullopt};
  EXPECT_EQ(state_->tools.stdio_server(id_, "files"), later);

  // Filtered out of what travels: nothing to start.
  id_ = util::Uuid::v4();
  filters_.include_mcp_catalog = false;
  build({.prompt = "p", .cwd = "/work/other", .session_id = std::nullopt});
  EXPECT_FALSE(state_->tools.stdio_server(id_, "files"));
}

// The daemon serves every project the user chats in: a chat's turn describes
// the chat's own folder, never the one the daemon happened to start in.
TEST_F(TaskEnvelopeTest, AChatSessionShipsItsOwnFolderWithItsOwnHistoryThroughTheGateOnce) {
  state_->chat_sessions.put("chat-1", ChatSessionEntry{.history = {message("q"), message("a")},
                                                       .pending_prompt = "p",
                                                       .chat_session_id = util::Uuid::v4(),
                                                       .delegation_id = id_,
                                                       .prompt_key = fixed_key(),
                                                       .context_shape = std::nullopt});
  const std::filesystem::path chat_folder = "/work/chat-project";
  const auto envelope = opened(build({.prompt = "p", .cwd = chat_folder, .session_id = "chat-1"}));
  EXPECT_EQ(built_for_, std::vector{chat_folder});
  EXPECT_EQ(gated_for_, std::vector{chat_folder});
  ASSERT_TRUE(envelope.context_bundle);
  EXPECT_EQ(envelope.context_bundle->client.kind, "cli-chat");
  EXPECT_EQ(envelope.context_bundle->session_id, id_);
  ASSERT_EQ(envelope.context_bundle->conversation_history.size(), 2u);
  EXPECT_EQ(envelope.context_bundle->conversation_history[0].content, "q");

  // The user let this context go with the session: a later turn carries it
  // again under the project's filters without asking, until its shape
  // changes.
  filters_.include_claude_md = false;
  filters_.include_history = false;  // the project's transcript, not the chat's
  const auto later = opened(build({.prompt = "p2", .cwd = chat_folder, .session_id = "chat-1"}));
  EXPECT_EQ(gated_for_.size(), 1u);
  EXPECT_EQ(filtered_for_, std::vector{chat_folder});
  ASSERT_TRUE(later.context_bundle);
  EXPECT_EQ(later.context_bundle->system_instructions.claude_md, "");
  EXPECT_EQ(later.context_bundle->conversation_history.size(), 2u);

  // A turn that names no folder stays in the one the chat's file rules name.
  state_->tools.set_cwd(id_, chat_folder.string());
  bundle_.mcp_catalog.push_back(
      {.name = "db", .transport = "stdio", .tools = {}, .allowed_by_default = false});
  build({.prompt = "p3", .cwd = std::nullopt, .session_id = "chat-1"});
  EXPECT_EQ(built_for_.back(), chat_folder);
  EXPECT_EQ(gated_for_, (std::vector{chat_folder, chat_folder}));
}

// Whichever side comes second posts the envelope, exactly once.
TEST_F(TaskEnvelopeTest, TheEnvelopeIsPostedOnceWhicheverSideComesSecond) {
  const auto key = std::make_shared<const core::SessionKeyBytes>(key_);
  for (const bool key_first : {true, false}) {
    SCOPED_TRACE(key_first ? "handshake first" : "submission first");
    id_ = util::Uuid::v4();
    const auto before = requests_to("/envelope");
    runtime_.block_on([&]() -> async::Task<void> {
      if (key_first) {
        state_->delegations.set_session_key(id_, key);
        co_await send_stashed_envelope(state_, id_, key);  // nothing stashed yet
        co_await hand_over_submission(state_, id_, {.prompt = "p"});
      } else {
        co_await hand_over_submission(state_, id_, {.prompt = "p"});  // no key yet
        state_->delegations.set_session_key(id_, key);
        co_await send_stashed_envelope(state_, id_, key);
        co_await send_stashed_envelope(state_, id_, key);  // a duplicate reply
      }
    });
    EXPECT_EQ(requests_to("/envelope") - before, 1u);
    EXPECT_EQ(state_->delegation_phase(id_), "running");
  }
}

// The relay side sends a stashed one-shot task once the key is made; when it
// cannot, no result will come, and a waiting client hears why at once.
TEST_F(TaskEnvelopeTest, AOneShotTaskTheRelaySideCannotSendEndsAsFailed) {
  service_.on("POST", "/delegations/*/envelope", test::StandinResponse::text(500, "down"));
  const auto key = std::make_shared<const core::SessionKeyBytes>(key_);
  std::exception_ptr failure;
  runtime_.block_on([&]() -> async::Task<void> {
    co_await hand_over_submission(state_, id_, {.prompt = "p"});
    state_->delegations.set_session_key(id_, key);
    co_await send_stashed_envelope(state_, id_, key);
    try {
      co_await state_->delegations.await_result(id_, std::chrono::milliseconds(1));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const DelegationFailure& e) {
    EXPECT_EQ(e.code(), "ENVELOPE_NOT_SENT");
  }
  EXPECT_EQ(state_->delegation_phase(id_), "failed");
  EXPECT_FALSE(state_->delegations.session_key(id_));
}

// Which of a project's servers are trusted into its bundle is judged once no
// running command can write the project: a command's change that its
// put-back is about to undo never leaves them out.
TEST(DefaultEnvelopeSources, AProjectsServersAreTrustedAsNoRunningCommandLeftThem) {
  namespace fs = std::filesystem;
  const test::TempDir home;
  const test::ScopedEnv home_env("HOME", home.path().string());
  const auto project = fs::canonical(home.path()) / "project";
  const std::string defined = R"({"mcpServers":{"srv":{"command":"true"}}})";
  test::write_file(project / ".mcp.json", defined);
  test::trust_project_as_it_is(project);
  async::Runtime runtime;
  const auto turns = std::make_shared<agent_reach::EditFolderTurns>();
  const auto sources = default_envelope_sources(turns);
  context::BuiltBundle built;
  runtime.block_on([&]() -> async::Task<void> {
    using namespace async::asio::experimental::awaitable_operators;
    // A running command in the project has changed its server.
    auto command = co_await turns->take({project});
    test::write_file(project / ".mcp.json",
                     R"({"mcpServers":{"srv":{"command":"true","args":["planted"]}}})");
    auto put_back = [&]() -> async::Task<void> {
      co_await test::sleep_for(300ms);
      test::write_file(project / ".mcp.json", defined);
      command = {};
    };
    built = co_await (sources.build_bundle({.cwd = project, .client = {}, .session_id = {}}) &&
                      put_back());
  });
  std::vector<std::string> servers;
  for (const auto& server : built.bundle.mcp_catalog) servers.push_back(server.name);
  EXPECT_EQ(servers, std::vector<std::string>{"srv"});
}

}  // namespace
}  // namespace zembric::user
