#include "runner/cli_output.hpp"

#include <nlohmann/json.hpp>

#include "json/io.hpp"
#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace {

std::optional<nlohmann::json> parse_object(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

ParsedCliResult as_plain_text(std::string_view trimmed, std::string_view prompt) {
  ParsedCliResult parsed;
  parsed.text = std::string(trimmed);
  parsed.input_tokens = estimate_tokens(prompt);
  parsed.output_tokens = std::max<std::uint64_t>(1, estimate_tokens(trimmed));
  return parsed;
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  return (text.size() + 3) / 4;
}

std::uint64_t usage_prompt_tokens(const ClaudeUsage& usage) {
  return usage.input_tokens + usage.cache_creation_input_tokens.value_or(0) +
         usage.cache_read_input_tokens.value_or(0);
}

std::uint64_t usage_thinking_tokens(const ClaudeUsage& usage) {
  if (usage.output_tokens_details && usage.output_tokens_details->thinking_tokens) {
    return *usage.output_tokens_details->thinking_tokens;
  }
  return usage.thinking_tokens.value_or(0);
}

ParsedCliResult parse_plain_output(std::string_view stdout_text, std::string_view prompt) {
  return as_plain_text(util::trim_white_space(stdout_text), prompt);
}

ParsedCliResult parse_claude_json_output(std::string_view stdout_text, std::string_view prompt) {
  const auto trimmed = util::trim_white_space(stdout_text);
  if (!trimmed.starts_with('{')) return as_plain_text(trimmed, prompt);
  ClaudeJsonResult record;
  try {
    record = json::read_text<ClaudeJsonResult>(trimmed);
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget,
              "failed to parse claude --output-format json envelope \u2014 using raw stdout",
              {"error", util::error_chain_text(std::current_exception())});
    return as_plain_text(trimmed, prompt);
  }
  ParsedCliResult parsed;
  const auto prompt_tokens = record.usage ? usage_prompt_tokens(*record.usage) : 0;
  const auto output_tokens = record.usage ? record.usage->output_tokens : 0;
  parsed.input_tokens = prompt_tokens != 0 ? prompt_tokens : estimate_tokens(prompt);
  parsed.output_tokens = std::max<std::uint64_t>(
      1, output_tokens != 0 ? output_tokens : estimate_tokens(record.result));
  parsed.thinking_tokens = record.usage ? usage_thinking_tokens(*record.usage) : 0;
  parsed.duration_ms =
      record.duration_api_ms ? *record.duration_api_ms : record.duration_ms.value_or(0);
  parsed.is_error = record.is_error;
  if (record.is_error) {
    ZLOG_WARN(kRunnerLogTarget, "claude reported an error result",
              {"subtype", record.subtype.value_or("")});
  }
  ZLOG_INFO(kRunnerLogTarget, "claude run timing",
            {"claude_total_ms", record.duration_ms.value_or(0)},
            {"claude_api_ms", record.duration_api_ms.value_or(0)},
            {"claude_turns", record.num_turns.value_or(0)},
            {"usage_reported", prompt_tokens != 0 || output_tokens != 0});
  parsed.text = std::move(record.result);
  return parsed;
}

// A line that is not a JSON object with a string "type" yields nothing (it is
// then forwarded as it stands); a type other than "assistant" yields empty
// text; an assistant message yields the concatenation of its text blocks.
std::optional<std::string> extract_stream_text(std::string_view line) {
  const auto value = parse_object(line);
  if (!value || value->empty()) return std::nullopt;
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return std::nullopt;
  if (*type != "assistant") return std::string();
  const auto message = value->find("message");
  if (message == value->end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return std::nullopt;
  std::string text;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    const auto block_type = block.find("type");
    const auto block_text = block.find("text");
    if (block_type != block.end() && *block_type == "text" && block_text != block.end() &&
        block_text->is_string()) {
      text += block_text->get<std::string>();
    }
  }
  return text;
}

std::optional<std::string> extract_stream_session_id(std::string_view line) {
  const auto value = parse_object(line);
  if (!value) return std::nullopt;
  const auto id = value->find("session_id");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<ClaudeJsonResult> extract_stream_result(std::string_view line) {
  const auto value = parse_object(line);
  if (!value) return std::nullopt;
  const auto type = value->find("type");
  if (type == value->end() || *type != "result") return std::nullopt;
  try {
    return json::read_text<ClaudeJsonResult>(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zembric::runner
