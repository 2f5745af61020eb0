#include "mcp/mcp_names.hpp"

#include "util/utf8.hpp"

namespace zembric::mcp {

std::string sanitize_mcp_server_name(std::string_view name) {
  if (name.empty()) return "unnamed";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out += kept ? static_cast<char>(c) : '_';
    // One '_' per character: skip the continuation bytes of a multi-byte one.
    i = util::next_char_boundary(name, i + 1);
  }
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mcp_result_text(const nlohmann::json& result) {
  if (result.is_object()) {
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        if (!first) joined += '\n';
        joined += text->get<std::string>();
        first = false;
      }
      if (!joined.empty()) return joined;
    }
  }
  return compact_json(result);
}

}  // namespace zembric::mcp
