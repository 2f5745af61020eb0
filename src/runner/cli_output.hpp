#pragma once
// Reading what the model tools print: claude's JSON result record, its
// stream-json lines, and plain text from either tool. Token counts are the
// tool's own when it reports them, else estimated as bytes / 4.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace zembric::runner {

struct ClaudeOutputTokenDetails {
  std::optional<std::uint64_t> thinking_tokens;
};

constexpr auto describe_record(std::type_identity<ClaudeOutputTokenDetails>) {
  using T = ClaudeOutputTokenDetails;
  return json::record<T>("ClaudeOutputTokenDetails",
                         json::field("thinking_tokens", &T::thinking_tokens));
}

struct ClaudeUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> thinking_tokens;
  std::optional<ClaudeOutputTokenDetails> output_tokens_details;
};

constexpr auto describe_record(std::type_identity<ClaudeUsage>) {
  using T = ClaudeUsage;
  return json::record<T>(
      "ClaudeUsage", json::field("input_tokens", &T::input_tokens).defaulted(),
      json::field("output_tokens", &T::output_tokens).defaulted(),
      json::field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      json::field("cache_read_input_tokens", &T::cache_read_input_tokens),
      json::field("thinking_tokens", &T::thinking_tokens),
      json::field("output_tokens_details", &T::output_tokens_details));
}

struct ClaudeJsonResult {
  std::string result;
  std::optional<ClaudeUsage> usage;
  std::optional<std::string> subtype;
  bool is_error = false;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> duration_api_ms;
  std::optional<std::uint64_t> num_turns;
};

constexpr auto describe_record(std::type_identity<ClaudeJsonResult>) {
  using T = ClaudeJsonResult;
  return json::record<T>("ClaudeJsonResult", json::field("result", &T::result).defaulted(),
                         json::field("usage", &T::usage), json::field("subtype", &T::subtype),
                         json::field("is_error", &T::is_error).defaulted(),
                         json::field("duration_ms", &T::duration_ms),
                         json::field("duration_api_ms", &T::duration_api_ms),
                         json::field("num_turns", &T::num_turns));
}

// The prompt side as the tool bills it: fresh input plus cache writes and
// reads. Thinking from the output details (an older top-level count too).
std::uint64_t usage_prompt_tokens(const ClaudeUsage& usage);
std::uint64_t usage_thinking_tokens(const ClaudeUsage& usage);

struct ParsedCliResult {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 1;
  std::uint64_t thinking_tokens = 0;
  std::uint64_t duration_ms = 0;
  // The record said the run ended in error (is_error): a failure whatever
  // the exit status.
  bool is_error = false;
};

std::uint64_t estimate_tokens(std::string_view text);

// Never fails: output that is not one result record is the answer as text.
ParsedCliResult parse_claude_json_output(std::string_view stdout_text, std::string_view prompt);

// Output that is the model's own text (gemini, claude's plain-text form): the
// trimmed text with estimated counts. What the model wrote is never read as
// the tool's record, so a prompt cannot set its own usage or fake a failure.
ParsedCliResult parse_plain_output(std::string_view stdout_text, std::string_view prompt);

// The answer text of a stream-json line (see the .cpp for the rules).
std::optional<std::string> extract_stream_text(std::string_view line);
std::optional<std::string> extract_stream_session_id(std::string_view line);

// The final "result" line of a stream: its record, else nothing.
std::optional<ClaudeJsonResult> extract_stream_result(std::string_view line);

}  // namespace zembric::runner
