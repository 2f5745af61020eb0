#include "mcp/mcp_policy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mcp/mcp_policy_command.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::mcp {
namespace {

class McpPolicyTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return product_dir() / "mcp-policy.json"; }
  void write(std::string_view text) {
    std::filesystem::create_directories(product_dir());
    test::write_file(file(), text);
  }
};

// Only a file that says so allows a server without asking.
TEST_F(McpPolicyTest, NoFileIsTheBuiltInDefaultWhichAsks) {
  const auto loaded = read_mcp_policy();
  EXPECT_EQ(loaded.source, McpPolicySource::absent);
  EXPECT_EQ(loaded.policy, builtin_mcp_policy());
  EXPECT_EQ(loaded.policy.version, "");
  EXPECT_EQ(decide_mcp_server(loaded.policy, "anything"), McpStance::prompt);
}

TEST_F(McpPolicyTest, ReadsFilesAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    bool usable;
    McpStance stance;
  };
  const Case cases[] = {
      {"{}", true, McpStance::prompt},
      {R"({"default_stance":"allow"})", true, McpStance::allow},
      {R"({"default_stance":"deny","extra":1})", true, McpStance::deny},
      {R"({"default_stance":"Deny"})", false, McpStance::prompt},
      {R"({"servers":{"a":"prompt"}})", false, McpStance::prompt},
      {R"({"servers":{},"servers":{}})", false, McpStance::prompt},
      {R"({"version":null})", false, McpStance::prompt},
      {"", false, McpStance::prompt},
      {"\xff\xfe", false, McpStance::prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    const auto loaded = read_mcp_policy();
    EXPECT_EQ(loaded.source, c.usable ? McpPolicySource::file : McpPolicySource::unusable);
    EXPECT_EQ(loaded.policy.default_stance, c.stance);
    if (c.usable) {
      EXPECT_EQ(loaded.policy.version, "1.0");
    } else {
      // An unusable file never grants a server silently.
      EXPECT_EQ(decide_mcp_server(loaded.policy, "a"), McpStance::prompt);
    }
  }
}

TEST_F(McpPolicyTest, AFolderInPlaceOfTheFileIsAbsent) {
  std::filesystem::create_directories(file());
  EXPECT_EQ(read_mcp_policy().source, McpPolicySource::absent);
}

TEST_F(McpPolicyTest, SavesThePrettyFormAndReadsItBack) {
  EXPECT_EQ(save_mcp_policy(builtin_mcp_policy()), file());
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"version\": \"\",\n  \"default_stance\": \"prompt\",\n  \"servers\": {}\n}");

  McpPolicy policy;
  policy.servers = {{"b", McpServerRule::deny}, {"a", McpServerRule::allow}};
  save_mcp_policy(policy);
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"version\": \"1.0\",\n  \"default_stance\": \"prompt\",\n  \"servers\": {\n"
            "    \"a\": \"allow\",\n    \"b\": \"deny\"\n  }\n}");
  EXPECT_EQ(load_mcp_policy(), policy);
  EXPECT_EQ(decide_mcp_server(policy, "a"), McpStance::allow);
  EXPECT_EQ(decide_mcp_server(policy, "A"), McpStance::prompt);
  EXPECT_EQ(decide_mcp_server(policy, "b"), McpStance::deny);
}

TEST_F(McpPolicyTest, CommandsEditAndListThePolicy) {
  const auto path = file().string();
  EXPECT_EQ(set_mcp_server_rules({"github", "github"}, McpServerRule::allow),
            "allowed 2 server(s); policy written to " + path + "\n");
  EXPECT_EQ(set_mcp_server_rules({"github", "a-very-long-server-name-over-32-chars"},
                                 McpServerRule::deny),
            "denied 2 server(s); policy written to " + path + "\n");
  EXPECT_EQ(unset_mcp_server_rules({"a-very-long-server-name-over-32-chars", "none"}),
            "unset 1/2 server(s); policy written to " + path + "\n");
  set_mcp_server_rules({"Zeta", "alpha"}, McpServerRule::allow);
  EXPECT_EQ(set_mcp_default_stance("prompt"),
            "default stance set to prompt; policy written to " + path + "\n");
  EXPECT_EQ(mcp_policy_listing(), "mcp-policy (" + path +
                                      ")\n"
                                      "  version:        \n"
                                      "  default_stance: Prompt\n"
                                      "  servers:\n"
                                      "    Zeta                             Allow\n"
                                      "    alpha                            Allow\n"
                                      "    github                           Deny\n");
}

TEST_F(McpPolicyTest, ListingWithoutAFile) {
  EXPECT_EQ(mcp_policy_listing(), "mcp-policy (" + file().string() +
                                      ")\n"
                                      "  version:        \n"
                                      "  default_stance: Prompt\n"
                                      "  servers:        (none - all fall back to default)\n");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(McpPolicyTest, AnUnparsableFileIsNeverOverwritten) {
  write("{\"servers\": {\"mine\": \"deny\",}");
  try {
    set_mcp_server_rules({"x"}, McpServerRule::allow);
    FAIL() << "overwrote an unparsable policy";
  } catch (const util::Error& error) {
    EXPECT_EQ(std::string(error.what()), "saving mcp-policy");
    EXPECT_NE(util::error_chain_text(std::current_exception()).find("fix or remove it"),
              std::string::npos);
  }
  EXPECT_EQ(test::read_file(file()), "{\"servers\": {\"mine\": \"deny\",}");
  EXPECT_NE(mcp_policy_listing().find("default_stance: Prompt"), std::string::npos);
}

TEST_F(McpPolicyTest, ConcurrentEditorsLoseNoRule) {
  constexpr int kEditors = 8;
  std::vector<std::thread> editors;
  for (int i = 0; i < kEditors; ++i) {
    editors.emplace_back(
        [i] { set_mcp_server_rules({"server-" + std::to_string(i)}, McpServerRule::allow); });
  }
  for (auto& editor : editors) editor.join();
  EXPECT_EQ(load_mcp_policy().servers.size(), static_cast<std::size_t>(kEditors));
}

}  // namespace
}  // namespace zembric::mcp
