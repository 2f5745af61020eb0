// The routing mode through the tools/call frame: start, stop, status, the
// idle window measured on the test's clock, and the footer of submissions.

#include "platform_mcp/tool_fixture.hpp"

namespace zembric::platform_mcp::tool_tests {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class ModeWindowTest : public ToolsTest {
 protected:
  void SetUp() override {
    user_daemon->script(ScriptedUserDaemon::accepting(util::Uuid::v4(), 3, 9));
    start_user_daemon();
  }
  static std::string status_on(int left) {
    return "Zembric mode is ON \u2014 about " + std::to_string(left) +
           " min left in the idle window. Keep routing user messages through "
           "zembric_submit_task.";
  }
  static constexpr const char* kOff = "Zembric mode is OFF. The user can start it with /zembric.";
  static constexpr const char* kExpired =
      "Zembric mode just expired (idle timeout). Resume answering normally; the user can restart "
      "it with /zembric.";
};

TEST_F(ModeWindowTest, IdleMinutesSetTheWindow) {
  const std::vector<std::pair<Json, int>> cases = {
      {Json::object(), 20},          {{{"idleMinutes", 0}}, 1},    {{{"idleMinutes", 500}}, 240},
      {{{"idleMinutes", 45}}, 45},   {{{"idleMinutes", 7.5}}, 45}, {{{"idleMinutes", -3}}, 45},
      {{{"idleMinutes", "10"}}, 45},
  };
  for (const auto& [args, window] : cases) {
    const auto reply = call("zembric_session_start", args);
    EXPECT_FALSE(reply.is_error);
    EXPECT_TRUE(reply.text.starts_with("Zembric mode ON (" + std::to_string(window) +
                                       " min idle window). From now on"))
        << args.dump() << ": " << reply.text;
  }
  // A stop keeps the window for the next start.
  call("zembric_session_stop");
  EXPECT_TRUE(call("zembric_session_start").text.starts_with("Zembric mode ON (45 min"));
}

TEST_F(ModeWindowTest, StatusStopAndExpiry) {
  EXPECT_EQ(call("zembric_session_status").text, kOff);
  EXPECT_EQ(call("zembric_session_stop").text, "Zembric mode was not active. Nothing to stop.");

  call("zembric_session_start");
  EXPECT_EQ(call("zembric_session_status").text, status_on(20));
  now_ += seconds(1);
  EXPECT_EQ(call("zembric_session_status").text, status_on(19));
  EXPECT_EQ(call("zembric_session_stop").text,
            "Zembric mode OFF. Resume answering normally; routed prompts will no longer go to a "
            "donor unless the user asks again or restarts with /zembric.");
  EXPECT_EQ(call("zembric_session_status").text, kOff);

  // Reading status does not keep the mode alive; the first call after the
  // window switches it off, whatever the tool.
  call("zembric_session_start");
  now_ += minutes(19);
  EXPECT_EQ(call("zembric_session_status").text, status_on(1));
  now_ += minutes(1);
  EXPECT_EQ(call("zembric_session_status").text, kExpired);
  EXPECT_EQ(call("zembric_session_status").text, kOff);

  call("zembric_session_start");
  now_ += minutes(20);
  EXPECT_EQ(call("no_such_tool").text, "Unknown tool: no_such_tool");
  EXPECT_EQ(call("zembric_session_status").text, kOff);

  call("zembric_session_start");
  now_ += minutes(25);
  EXPECT_EQ(call("zembric_session_stop").text, "Zembric mode was not active. Nothing to stop.");
}

TEST_F(ModeWindowTest, SuccessfulSubmissionsRenewTheWindowAndCarryTheFooter) {
  const std::string footer_prefix = "\n\n---\n[Zembric mode ON \u2014 ~";
  EXPECT_EQ(call("zembric_submit_task", {{"prompt", "hi"}}).text.find(footer_prefix),
            std::string::npos);

  call("zembric_session_start", {{"idleMinutes", 10}});
  now_ += minutes(8);
  const auto routed = call("zembric_submit_task", {{"prompt", "hi"}});
  EXPECT_FALSE(routed.is_error);
  EXPECT_TRUE(routed.text.ends_with(
      footer_prefix + "10 min left. Route the next message too, or /zembric stop to exit.]"))
      << routed.text;

  // A failed submission neither renews nor gets the footer.
  now_ += minutes(8);
  const auto failed = call("zembric_submit_task", {{"prompt", "   "}});
  EXPECT_EQ(failed.text, "Error: `prompt` is required");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(call("zembric_session_status").text, status_on(2));

  // One that arrives after the window switches the mode off and has no footer.
  now_ += minutes(2);
  const auto late = call("zembric_submit_task", {{"prompt", "hi"}});
  EXPECT_FALSE(late.is_error);
  EXPECT_EQ(late.text.find(footer_prefix), std::string::npos);
  EXPECT_EQ(call("zembric_session_status").text, kOff);
}

TEST_F(ModeWindowTest, OddCallShapes) {
  EXPECT_EQ(call_params(Json::object()).text, "Unknown tool: ");
  EXPECT_TRUE(call_params(Json::object()).is_error);
  EXPECT_EQ(call_params(Json::array()).text, "Unknown tool: ");
  EXPECT_EQ(call("Zembric_Session_Status").text, "Unknown tool: Zembric_Session_Status");
  // Arguments without members: required ones are missing.
  EXPECT_EQ(call("zembric_quorbin_ask", Json::array({1})).text, "Error: `title` is required");
  EXPECT_EQ(call("zembric_task_result", "text").text, "Error: `taskId` is required");
}

}  // namespace
}  // namespace zembric::platform_mcp::tool_tests
