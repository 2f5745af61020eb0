#include "platform_mcp/server.hpp"

namespace zembric::platform_mcp {

std::string_view mcp_server_instructions() {
  return "Zembric runs a prompt on another user's Claude Code (a \"donor\") over an "
         "end-to-end-encrypted tunnel, with the caller's own project context. The platform never "
         "sees the prompt or the result.\n"
         "\n"
         "Zembric mode \u2014 the \"/zembric\" convention:\n"
         "- When the user's message is exactly \"/zembric\" or \"/zembric start\", call "
         "zembric_session_start. From then on, for EVERY following user message, pass that "
         "message verbatim as the `prompt` to zembric_submit_task and return only the donor's "
         "result (poll zembric_task_result). Do NOT answer from your own knowledge while Zembric "
         "mode is active.\n"
         "- Stay in Zembric mode until the user says \"/zembric stop\" (call "
         "zembric_session_stop) or the session idles out. Every Zembric tool result reports "
         "whether mode is still active and how long remains; if a result says mode expired, "
         "resume answering normally.\n"
         "- \"/zembric status\" -> call zembric_session_status.\n"
         "\n"
         "Triggered routing (outside Zembric mode): when the user explicitly asks to run "
         "something on Zembric / delegate it / ask a donor, call zembric_submit_task for that "
         "one request. Routine questions you can answer yourself need no tool call.\n"
         "\n"
         "zembric_submit_task is async: it returns a Task ID immediately; poll "
         "zembric_task_result for the streamed answer.";
}

}  // namespace zembric::platform_mcp
