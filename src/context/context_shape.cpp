#include "context/context_shape.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "util/hex.hpp"

namespace zembric::context {
namespace {

class ShapeDigest {
 public:
  ShapeDigest() { crypto_hash_sha256_init(&state_); }

  void line(std::string_view text) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>("\n"), 1);
  }

  void sorted_lines(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    for (const auto& text : texts) line(text);
  }

  std::string hex() {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return util::encode_hex(digest);
  }

 private:
  crypto_hash_sha256_state state_{};
};

template <class Entry, class Name>
std::vector<std::string> names_of(const std::vector<Entry>& entries, Name name) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(name(entry));
  return names;
}

}  // namespace

std::string compute_shape_hash(const protocol::ContextBundle& bundle) {
  ShapeDigest digest;
  digest.line("v1");
  digest.line(bundle.workdir.project_name);
  digest.sorted_lines(names_of(bundle.mcp_catalog, [](const auto& s) { return s.name; }));
  digest.line("--");
  digest.sorted_lines(
      names_of(bundle.hook_catalog, [](const auto& h) { return h.hook_id.to_string(); }));
  digest.line("--");
  digest.sorted_lines(names_of(bundle.skills, [](const auto& s) { return s.name; }));
  return digest.hex();
}

void apply_context_filters(protocol::ContextBundle& bundle, const ContextFilters& filters) {
  auto& instructions = bundle.system_instructions;
  if (!filters.include_claude_md) instructions.claude_md.clear();
  if (!filters.include_user_global_claude_md) instructions.user_global.clear();
  if (!filters.include_agents_md) instructions.agents_md.clear();
  if (!filters.include_history) bundle.conversation_history.clear();
  if (!filters.include_mcp_catalog) bundle.mcp_catalog.clear();
  if (!filters.include_hook_catalog) bundle.hook_catalog.clear();
  if (!filters.include_skills) bundle.skills.clear();
  if (!filters.include_slash_commands) bundle.slash_commands.clear();
}

}  // namespace zembric::context
