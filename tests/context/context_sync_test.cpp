#include "context/context_sync.hpp"

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "core/token_store.hpp"
#include "support/context_standin.hpp"
#include "support/run_task.hpp"

namespace zembric::context {
namespace {

using namespace std::chrono_literals;
using account::chain_of;
using test::failure_of;
using test::run_task;
using test::StandinResponse;

class ContextSyncTest : public account::AccountServiceTest {
 protected:
  void SetUp() override {
    account::open_device_token_store()->save(
        core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
  }
  void put_home(const std::filesystem::path& path, std::string_view content) const {
    std::filesystem::create_directories((home() / path).parent_path());
    test::write_file(home() / path, content);
  }

  test::ContextStandin context{service};
};

TEST_F(ContextSyncTest, CatalogPushSendsTheLocalCatalogWithKeysInByteOrder) {
  put_home(".claude.json", R"({"mcpServers":{"zeta":{},"alpha":{"url":"x"}}})");
  put_home(".claude/agents/reviewer.md", "description: \"Reads diffs\"\n");
  EXPECT_EQ(run_task([&] { return push_context_catalog(base_url()); }), 3u);
  EXPECT_EQ(
      context.pushed_catalog(),
      R"({"items":[{"name":"alpha","source":"claude","type":"mcp"},)"
      R"({"name":"zeta","source":"claude","type":"mcp"},)"
      R"({"description":"Reads diffs","name":"reviewer","source":"claude","type":"agent"}]})");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ContextSyncTest, AllowlistPushSendsTheFileOrThreeEmptyLists) {
  run_task([&]() -> async::Task<int> {
    co_await push_allowlist(base_url());
    co_return 0;
  });
  EXPECT_EQ(context.pushed_allowlist(), R"({"bashPatterns":[],"editPaths":[],"readPaths":[]})");

  save_user_allowlist(
      UserAllowlist{.read_paths = {"/r"}, .edit_paths = {"/e"}, .bash_patterns = {"git *", "ls"}});
  run_task([&]() -> async::Task<int> {
    co_await push_allowlist(base_url());
    co_return 0;
  });
  EXPECT_EQ(context.pushed_allowlist(),
            R"({"bashPatterns":["git *","ls"],"editPaths":["/e"],"readPaths":["/r"]})");
}

TEST_F(ContextSyncTest, SettingsAreReadStrictlyAndNothingIsWrittenLocally) {
  context.set_settings(R"({"catalog":[{"name":"a","type":"mcp","source":"claude"}],)"
                       R"("selections":{"mcp:claude:a":false},"extra":1})");
  const ContextSettings settings = run_task([&] { return fetch_context_settings(base_url()); });
  EXPECT_EQ(settings.catalog.at(0).description, "");
  EXPECT_EQ(settings.selections.at("mcp:claude:a"), false);
  context.set_settings("{}");
  EXPECT_EQ(run_task([&] { return fetch_context_settings(base_url()); }), ContextSettings{});

  for (const std::string bad :
       {R"({"selections":{"k":true},"selections":{"k":false}})",
        R"({"catalog":[{"name":"a","type":"mcp"}]})",
        R"({"catalog":[{"name":"a","type":"mcp","source":"c","description":null}]})",
        R"({"selections":{"k":1}})", "not json"}) {
    context.set_settings(bad);
    EXPECT_EQ(chain_of(failure_of([&] { return fetch_context_settings(base_url()); })).at(0),
              "decoding context settings")
        << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(product_dir() / "context-selections.json"));
}

TEST_F(ContextSyncTest, RefusedAndUnansweredCallsNameTheirStep) {
  service.on("PUT", "/api/context/catalog", StandinResponse::json(401, "{}"));
  service.on("GET", "/api/context/settings", StandinResponse::json(503, "{}"));
  service.on("PUT", "/api/context/allowlist", StandinResponse::text(422, "no"));
  EXPECT_EQ(chain_of(failure_of([&] { return push_context_catalog(base_url()); })),
            std::vector<std::string>{"catalog push failed: HTTP 401 Unauthorized"});
  EXPECT_EQ(chain_of(failure_of([&] { return fetch_context_settings(base_url()); })),
            std::vector<std::string>{"settings fetch failed: HTTP 503 Service Unavailable"});
  EXPECT_EQ(chain_of(failure_of([&]() -> async::Task<int> {
              co_await push_allowlist(base_url());
              co_return 0;
            })),
            std::vector<std::string>{"allowlist push failed: HTTP 422 Unprocessable Entity"});
  EXPECT_EQ(service.requests().size(), 3u);  // no retry, no refresh

  // A port nobody listens on: no answer at all.
  const std::string closed = "http://127.0.0.1:9";
  account::open_device_token_store()->save(
      core::TokenSet("access-0", "refresh-0", util::now_utc() + 1h));
  EXPECT_EQ(chain_of(failure_of([&] { return push_context_catalog(closed); })).at(0),
            "pushing context catalog");
  EXPECT_EQ(chain_of(failure_of([&] { return fetch_context_settings(closed); })).at(0),
            "fetching context settings");
}

TEST_F(ContextSyncTest, NotLoggedInFailsBeforeAnyRequest) {
  std::filesystem::remove_all(product_dir());
  const auto error = failure_of([&] { return push_context_catalog(base_url()); });
  EXPECT_EQ(chain_of(error).at(0),
            "unable to obtain a fresh access token; run `zembric login` first");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zembric::context
