#pragma once
// The current Claude Code conversation of a project, from the transcript that
// Claude Code keeps per session under ~/.claude/projects. Transcripts grow
// without bound (every tool result is a line), so the file is read backwards
// from its end and reading stops as soon as the newest messages are found:
// the cost follows the messages kept, not the size of the file, and memory
// holds at most one line (itself capped) beside the messages.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

// One transcript line; other keys are ignored.
struct ClaudeCodeJsonl {
  std::string type;
  std::optional<nlohmann::json> message;  // null reads as none
  std::optional<util::Timestamp> timestamp;
};

constexpr auto describe_record(std::type_identity<ClaudeCodeJsonl>) {
  using T = ClaudeCodeJsonl;
  return json::record<T>("ClaudeCodeJsonl", json::field("type", &T::type),
                         json::field("message", &T::message),
                         json::field("timestamp", &T::timestamp));
}

// Throws json::ReadError for a line that is not such an object.
ClaudeCodeJsonl read_transcript_line(std::string_view line);

// The message a read line contributes, if any: user and assistant lines with
// a non-blank text content.
std::optional<protocol::HistoryMessage> history_message_from_line(ClaudeCodeJsonl line);

// The project folder as Claude Code names its transcript folder: every "/",
// ":" and "\" becomes "-".
std::string encode_project_dir_name(const std::filesystem::path& cwd);

// A session id is one plain file-name part: no separator, no "..", no NUL.
// Anything else would let the id steer the path outside the transcripts.
bool is_plain_session_id(std::string_view session_id);

// ~/.claude/projects/<encoded cwd>/<session_id>.jsonl
std::filesystem::path transcript_path(const std::filesystem::path& home,
                                      const std::filesystem::path& cwd,
                                      std::string_view session_id);

// A longer line cannot be held and is passed over with a warning.
inline constexpr std::size_t kMaxTranscriptLineBytes = std::size_t{64} << 20;

// The newest `max_messages` messages of the transcript file, oldest first.
// Lines that cannot be used are logged and passed over; an unopenable file
// gives an empty history.
std::vector<protocol::HistoryMessage> read_transcript_tail(const std::filesystem::path& file,
                                                           std::uint64_t max_messages);

// The conversation_history of a bundle for a named session.
std::vector<protocol::HistoryMessage> read_session_history(const std::filesystem::path& home,
                                                           const std::filesystem::path& cwd,
                                                           std::string_view session_id,
                                                           std::uint64_t max_messages);

}  // namespace zembric::context
