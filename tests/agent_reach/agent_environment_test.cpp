// What a run caused by the donor's agent inherits of this process's
// environment: never the person's keys and tokens nor the daemon's own
// variables, always what ordinary tools need and what a definition sets.

#include "agent_reach/agent_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "platform/child_process.hpp"
#include "support/run_child_spec.hpp"
#include "support/temp_home.hpp"

namespace zembric::agent_reach {
namespace {

TEST(AgentEnvironment, NamesThatMarkSecretsAndTheDaemonsOwnAreWithheld) {
  struct Case {
    const char* name;
    bool withheld;
  };
  const Case cases[] = {
      {"ANTHROPIC_API_KEY", true},
      {"GITHUB_TOKEN", true},
      {"aws_secret_access_key", true},
      {"PGPASSWORD", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"Npm_Config_Token", true},
      {"ZEMBRIC_ACCESS_TOKEN", true},
      {"ZEMBRIC_RELAY_URL", true},
      // By name only, however harmless the value.
      {"KEYBOARD_LAYOUT", true},
      {"PATH", false},
      {"HOME", false},
      {"LANG", false},
      {"TERM", false},
      {"TMPDIR", false},
      {"SSH_AUTH_SOCK", false},
      {"XDG_RUNTIME_DIR", false},
      {"MY_ZEMBRIC_NOTES", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withheld_from_agent(c.name), c.withheld) << c.name;
  }
}

TEST(AgentEnvironment, WithheldNamesAreRemovedAndTheDefinitionsOwnEntriesSet) {
  const std::vector<std::string> daemon = {"PATH=/usr/bin",     "GITHUB_TOKEN=ghp_person",
                                           "ZEMBRIC_LOG=debug", "API_KEY=person",
                                           "EMPTY_TOKEN=",      "A=b=c"};
  const EnvironmentChanges expected = {{"GITHUB_TOKEN", std::nullopt},
                                       {"ZEMBRIC_LOG", std::nullopt},
                                       {"EMPTY_TOKEN", std::nullopt},
                                       {"API_KEY", "for this server"},
                                       {"EXTRA", "1"}};
  EXPECT_EQ(agent_environment(daemon, {{"API_KEY", "for this server"}, {"EXTRA", "1"}}), expected);
}

class AgentRunEnvironmentTest : public test::TempHomeTest {};

// Through a real child of every kind of run the agent's actions cause: the
// person's secrets in this process's environment do not reach it.
TEST_F(AgentRunEnvironmentTest, AChildPrintingItsEnvironmentFindsNoSecret) {
  const test::ScopedEnv github("GITHUB_TOKEN", "ghp_person_secret");
  const test::ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-person-secret");
  const test::ScopedEnv access("ZEMBRIC_ACCESS_TOKEN", "daemon-secret");
  for (const auto& row : kRunProtections) {
    SCOPED_TRACE(std::string(run_kind_name(row.kind)));
    auto run = AgentRun::prepare(AgentReach(std::vector<AllowlistRule>{}), row.kind);
    platform::ChildSpec spec;
    spec.argv = {"/usr/bin/env"};
    spec.stdin_mode = platform::ChildStdio::null;
    run.bounds().apply_to(spec);
    const auto printed = "\n" + test::run_child_spec(spec).out.joined();
    run.finish();
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nPATH="), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nHOME="), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace zembric::agent_reach
