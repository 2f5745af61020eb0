#include <gtest/gtest.h>

#include <thread>

#include "context/context_selections.hpp"
#include "context/user_allowlist.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

using test::read_file;
using test::write_file;

using AllowlistFileTest = test::TempHomeTest;

TEST(AllowlistAdd, MergeRules) {
  UserAllowlist list;
  EXPECT_TRUE(allowlist_add_path(list, "  /home/me/src  "));
  EXPECT_EQ(list.read_paths, std::vector<std::string>{"/home/me/src"});
  EXPECT_EQ(list.edit_paths, std::vector<std::string>{"/home/me/src"});
  EXPECT_FALSE(allowlist_add_path(list, "/home/me/src"));
  EXPECT_FALSE(allowlist_add_path(list, " \t "));

  list.read_paths.push_back("/only/read");
  EXPECT_TRUE(allowlist_add_path(list, "/only/read"));
  EXPECT_EQ(list.read_paths.size(), 2u);
  EXPECT_EQ(list.edit_paths.back(), "/only/read");

  EXPECT_TRUE(allowlist_add_path(list, "/HOME/me/src"));
  EXPECT_EQ(list.read_paths.size(), 3u);

  EXPECT_TRUE(allowlist_add_bash_pattern(list, " cargo test "));
  EXPECT_FALSE(allowlist_add_bash_pattern(list, "cargo test"));
  EXPECT_FALSE(allowlist_add_bash_pattern(list, "   "));
  EXPECT_EQ(list.bash_patterns, std::vector<std::string>{"cargo test"});
}

TEST_F(AllowlistFileTest, AChatAdmitsItsOwnFolderOnlyBelowHome) {
  namespace fs = std::filesystem;
  const auto home_folder = fs::canonical(home());
  fs::create_directories(home_folder / "project");
  test::TempDir elsewhere;
  fs::create_symlink(home_folder, elsewhere.path() / "home_link");
  const struct {
    fs::path folder;
    bool admitted;
  } cases[] = {
      {home_folder / "project", true},
      {home_folder / "project" / "new", true},
      {elsewhere.path(), true},
      {home_folder.string() + "2", true},
      {home_folder, false},
      {home_folder.string() + "/", false},
      {home_folder / "project" / "..", false},
      {home_folder.parent_path(), false},
      {"/", false},
      {elsewhere.path() / "home_link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(chat_admits_own_folder(c.folder), c.admitted);
  }
}

TEST_F(AllowlistFileTest, MissingOrDamagedFileReadsEmptyAndReadingCreatesNothing) {
  EXPECT_EQ(load_user_allowlist(), UserAllowlist{});
  EXPECT_FALSE(std::filesystem::exists(product_dir() / "allowlist.json"));
  for (const char* text :
       {R"({"read_paths":"x"})", R"({"read_paths":[],"read_paths":[]})", "\xEF\xBB\xBF{}", "{"}) {
    SCOPED_TRACE(text);
    write_file(product_dir() / "allowlist.json", text);
    EXPECT_EQ(load_user_allowlist(), UserAllowlist{});
  }
}

TEST_F(AllowlistFileTest, SavedFormAndRoundTrip) {
  UserAllowlist list{{"/a"}, {}, {"make"}};
  EXPECT_EQ(save_user_allowlist(list), product_dir() / "allowlist.json");
  EXPECT_EQ(read_file(product_dir() / "allowlist.json"),
            "{\n  \"read_paths\": [\n    \"/a\"\n  ],\n  \"edit_paths\": [],\n"
            "  \"bash_patterns\": [\n    \"make\"\n  ]\n}");
  EXPECT_EQ(load_user_allowlist(), list);
  write_file(product_dir() / "allowlist.json", R"({"edit_paths":["/e"],"unknown":{}})");
  EXPECT_EQ(load_user_allowlist(), (UserAllowlist{{}, {"/e"}, {}}));
}

TEST_F(AllowlistFileTest, UpdatingADamagedFileKeepsItAside) {
  write_file(product_dir() / "allowlist.json", R"({"read_paths":["/precious"],)");
  update_user_allowlist([](UserAllowlist& list) { allowlist_add_path(list, "/new"); });
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(product_dir())) {
    if (entry.path().filename().string().starts_with("allowlist.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(read_file(entry.path()), R"({"read_paths":["/precious"],)");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_user_allowlist().read_paths, std::vector<std::string>{"/new"});
}

TEST_F(AllowlistFileTest, ConcurrentAdditionsAreAllKept) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([i] {
      update_user_allowlist(
          [i](UserAllowlist& list) { allowlist_add_bash_pattern(list, "p" + std::to_string(i)); });
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_user_allowlist().bash_patterns.size(), 6u);
}

using SelectionsFileTest = test::TempHomeTest;

ContextSettings sample_settings() {
  ContextSettings settings;
  settings.catalog = {{"github", "mcp", "claude", ""}, {"reviewer", "agent", "gemini", "Reviews"}};
  settings.selections = {{"mcp:claude:github", false}, {"agent:gemini:reviewer", true}};
  settings.allowlist.read_paths = {"/r"};
  return settings;
}

TEST_F(SelectionsFileTest, SavedCompactWithEveryCatalogMember) {
  save_context_selections(sample_settings());
  EXPECT_EQ(read_file(product_dir() / "context-selections.json"),
            R"({"catalog":[{"name":"github","type":"mcp","source":"claude","description":""},)"
            R"({"name":"reviewer","type":"agent","source":"gemini","description":"Reviews"}],)"
            R"("selections":{"agent:gemini:reviewer":true,"mcp:claude:github":false},)"
            R"("allowlist":{"readPaths":["/r"],"editPaths":[],"bashPatterns":[]}})");
}

TEST_F(SelectionsFileTest, BlockedNamesPerKind) {
  struct Case {
    const char* name;
    std::map<std::string, bool> selections;
    const char* prefix;
    std::set<std::string> blocked;
  };
  const std::vector<Case> cases = {
      {"blocked for one source blocks the name",
       {{"mcp:claude:github", false}, {"mcp:gemini:figma", true}},
       "mcp:",
       {"github"}},
      {"true blocks nothing", {{"mcp:claude:github", true}}, "mcp:", {}},
      {"other kinds ignored", {{"agent:claude:github", false}}, "mcp:", {}},
      {"bare prefix gives the empty name", {{"agent:", false}}, "agent:", {""}},
      {"name after the last colon", {{"mcp:claude:a:b", false}}, "mcp:", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextSettings settings;
    settings.selections = c.selections;
    save_context_selections(settings);
    EXPECT_EQ(load_travel_selections(c.prefix), c.blocked);
  }
}

TEST_F(SelectionsFileTest, DamagedOrMissingFileLetsEverythingTravel) {
  EXPECT_TRUE(load_travel_selections("mcp:").empty());
  for (const char* text :
       {R"({"catalog":[{"name":"a","type":"mcp"}],"selections":{"mcp:c:a":false}})",
        R"({"catalog":[{"name":"a","type":"mcp","source":"c","description":null}],)"
        R"("selections":{"mcp:c:a":false}})",
        R"({"selections":{"mcp:c:a":false,"mcp:c:a":false}})",
        R"({"selections":{"mcp:c:a":"no"}})"}) {
    SCOPED_TRACE(text);
    write_file(product_dir() / "context-selections.json", text);
    EXPECT_TRUE(load_travel_selections("mcp:").empty());
  }
}

// A pulled copy may keep more at home; what the file keeps home stays home
// unless the user agreed to send it.
TEST_F(SelectionsFileTest, APulledCopyKeepsHomeWhatTheFileKeepsHomeUnlessAgreed) {
  struct Case {
    const char* name;
    std::map<std::string, bool> pulled;
    std::set<std::string> agreed;
    std::vector<std::string> released;
    std::map<std::string, bool> saved;
  };
  const std::vector<Case> cases = {
      {"an empty copy",
       {},
       {},
       {"mcp:claude:a.b", "mcp:claude:c"},
       {{"mcp:claude:a.b", false}, {"mcp:claude:c", false}}},
      {"a copy that keeps more home",
       {{"mcp:claude:a.b", false}, {"mcp:claude:c", false}, {"agent:claude:x", false}},
       {},
       {},
       {{"mcp:claude:a.b", false}, {"mcp:claude:c", false}, {"agent:claude:x", false}}},
      {"a copy that sends one, agreed",
       {{"mcp:claude:a.b", true}, {"mcp:claude:c", false}},
       {"mcp:claude:a.b"},
       {"mcp:claude:a.b"},
       {{"mcp:claude:a.b", true}, {"mcp:claude:c", false}}},
      {"agreed to send one of two",
       {},
       {"mcp:claude:c"},
       {"mcp:claude:a.b", "mcp:claude:c"},
       {{"mcp:claude:a.b", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextSettings local;
    local.selections = {{"mcp:claude:a.b", false}, {"mcp:claude:c", false}, {"mcp:claude:d", true}};
    save_context_selections(local);
    ContextSettings pulled;
    pulled.selections = c.pulled;
    pulled.allowlist.read_paths = {"/from/the/web"};
    EXPECT_EQ(selections_released(load_context_selections(), pulled), c.released);
    save_context_selections_keeping_home(pulled, c.agreed);
    const auto saved = load_context_selections();
    EXPECT_EQ(saved.selections, c.saved);
    EXPECT_EQ(saved.allowlist, pulled.allowlist);
  }
}

TEST(ItemTravels, SelectionOrTrue) {
  const auto settings = sample_settings();
  EXPECT_FALSE(item_travels(settings, "mcp", "claude", "github"));
  EXPECT_TRUE(item_travels(settings, "agent", "gemini", "reviewer"));
  EXPECT_TRUE(item_travels(settings, "skill", "claude", "unlisted"));
}

TEST(ContextSettingsText, ReadsWhatTheServiceSends) {
  EXPECT_EQ(read_context_settings_text("{}"), ContextSettings{});
  const auto settings = read_context_settings_text(
      R"({"catalog":[{"name":"n","type":"skill","source":"claude","x":1}],"allowlist":{}})");
  EXPECT_EQ(settings.catalog.at(0).description, "");
}

}  // namespace
}  // namespace zembric::context
