#include "user/tool_helpers.hpp"

#include <fmt/format.h>

#include "mcp/mcp_policy.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::user {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whole 2-byte units only; a last odd byte is dropped.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const char16_t c = unit(2 * u);
    if (c >= 0xD800 && c <= 0xDBFF && u + 1 < units) {
      const char16_t low = unit(2 * (u + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++u;
        continue;
      }
    }
    append_utf8(out, (c >= 0xD800 && c <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{c});
  }
  return out;
}

std::string omitted_note(std::uint64_t n) {
  return fmt::format("\n[... {} bytes omitted ...]\n", n);
}

}  // namespace

std::string decode_text_with_bom(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return util::decode_utf8_lossy(bytes);
}

std::string truncate_tool_output(std::string_view text) {
  if (text.size() <= kToolOutputCap) return std::string(text);
  return truncate_tool_output_parts(text, text, text.size());
}

std::string truncate_tool_output_parts(std::string_view head, std::string_view tail,
                                       std::uint64_t total) {
  // Back to the start of the character the cut falls in.
  const std::size_t head_end = util::cut_at_char_boundary(head, kToolOutputHalf).size();
  // The tail starts kToolOutputHalf bytes before the end, moved forward to the
  // next character's start.
  const std::size_t tail_len = std::min<std::size_t>(kToolOutputHalf, tail.size());
  const std::size_t tail_start = util::next_char_boundary(tail, tail.size() - tail_len);
  const std::uint64_t kept = head_end + (tail.size() - tail_start);
  std::string out = util::decode_utf8_lossy(head.substr(0, head_end));
  out += omitted_note(total - kept);
  out += util::decode_utf8_lossy(tail.substr(tail_start));
  return out;
}

std::string unanswered_prompt_reason(std::string_view server_name) {
  return fmt::format(
      "no interactive prompt UI yet; run `zembric-daemon mcp allow {}` to grant access (will "
      "take effect on the next delegation)",
      server_name);
}

std::string unanswered_in_time_reason() {
  return "the user was asked and did not answer in time";
}

std::string question_closed_reason() {
  return "the user's chat closed before they answered";
}

protocol::PermissionGrantEnvelope policy_permission_decision(std::string_view server_name) {
  using protocol::PermissionDecision;
  switch (mcp::decide_mcp_server(mcp::load_mcp_policy(), server_name)) {
    case mcp::McpStance::allow:
      return {PermissionDecision::allow_for_session, std::nullopt,
              fmt::format("auto-granted: '{}' is allowed in mcp-policy.json", server_name)};
    case mcp::McpStance::deny:
      return {PermissionDecision::deny_once, std::nullopt,
              fmt::format("auto-denied: '{}' is denied in mcp-policy.json", server_name)};
    case mcp::McpStance::prompt:
      break;
  }
  return {PermissionDecision::deny_once, std::nullopt, unanswered_prompt_reason(server_name)};
}

protocol::HistoryMessage new_history_message(std::string_view role, std::string_view content) {
  return {std::string(role), std::string(content), std::nullopt, util::now_utc()};
}

}  // namespace zembric::user
