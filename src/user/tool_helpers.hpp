#pragma once
// Small pure helpers of the answers the user daemon gives the donor's agent:
// how a file's bytes become text, how a command's output is shortened, what
// the MCP policy says to a permission request, and how a chat entry is made.

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/context_bundle.hpp"
#include "protocol/sealed_contents.hpp"

namespace zembric::user {

// The longest tool output kept whole, and the head and tail kept of a longer
// one.
inline constexpr std::size_t kToolOutputCap = 262144;
inline constexpr std::size_t kToolOutputHalf = kToolOutputCap / 2;

// A UTF-16 (FF FE, FE FF) or UTF-8 (EF BB BF) byte-order mark selects the
// decoding and is dropped; anything else is UTF-8. Invalid sequences and
// unpaired surrogates become U+FFFD. Never fails.
std::string decode_text_with_bom(std::string_view bytes);

// Text of at most 256 KiB unchanged; longer text keeps its first and last
// 128 KiB (cut at character boundaries) around "\n[... {n} bytes omitted ...]\n".
std::string truncate_tool_output(std::string_view text);

// The same result for text of which only the head and the tail were kept:
// `head` holds at least the first kToolOutputHalf + 3 bytes and `tail` at
// least the last kToolOutputHalf + 3, of `total` bytes in all (valid UTF-8
// assumed at the cuts; bytes that are not are replaced).
std::string truncate_tool_output_parts(std::string_view head, std::string_view tail,
                                       std::uint64_t total);

// The MCP policy's answer for one server, read from the file now: allow gives
// allow_for_session, deny and prompt give deny_once, each with its reason.
protocol::PermissionGrantEnvelope policy_permission_decision(std::string_view server_name);

// The reason deny_once carries when the user was to be asked and nobody
// answered.
std::string unanswered_prompt_reason(std::string_view server_name);

// The reason deny_once carries when the question was shown to the user and
// they did not answer in time.
std::string unanswered_in_time_reason();

// The reason deny_once carries when the chat showing the question ended
// before the user answered.
std::string question_closed_reason();

// A chat entry stamped with the current UTC time, without tool calls.
protocol::HistoryMessage new_history_message(std::string_view role, std::string_view content);

}  // namespace zembric::user
