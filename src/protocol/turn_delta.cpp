/*
 * Implements both ends of the per-turn context exchange. The sender starts a chain from the first
 * full bundle, then derives each later delta from that chain, which remembers the base's hash,
 * names and catalogs and the fingerprints of messages already sent. The receiver checks that its
 * cached bundle has the hash the delta expects, then merges the delta into its own copy.
 */
#include "protocol/turn_delta.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "json/io.hpp"

namespace zembric::protocol {
namespace {

// A set ignores order and duplicates, so a reordered catalog, or an entry changed under the same
// name, compares as equal.
std::set<std::string> server_names(const std::vector<McpServerEntry>& catalog) {
  std::set<std::string> names;
  for (const auto& server : catalog) names.insert(server.name);
  return names;
}

std::set<std::string> hook_ids(const std::vector<HookEntry>& catalog) {
  std::set<std::string> ids;
  for (const auto& hook : catalog) ids.insert(hook.hook_id.to_string());
  return ids;
}

}  // namespace

ContextBundle apply_turn_delta(ContextBundle base, TurnDelta delta, util::Timestamp now) {
  // Hashed before anything below modifies base; a hash taken after the merge would describe a
  // different bundle from the one the delta names.
  auto cached = context_bundle_sha256(base);
  if (cached != delta.base_bundle_sha256) {
    throw util::Error(fmt::format("cached base sha256 mismatch (cached={}, delta expects={})",
                                  cached, delta.base_bundle_sha256));
  }
  auto& history = base.conversation_history;
  history.insert(history.end(), std::make_move_iterator(delta.new_messages.begin()),
                 std::make_move_iterator(delta.new_messages.end()));
  // Tests presence, not emptiness: a patch holding an empty list still replaces the catalog.
  if (delta.mcp_catalog_patch) base.mcp_catalog = std::move(*delta.mcp_catalog_patch);
  if (delta.hook_catalog_patch) base.hook_catalog = std::move(*delta.hook_catalog_patch);
  base.created_at = now;
  return base;
}

ContextBundle apply_turn_delta(ContextBundle base, TurnDelta delta) {
  return apply_turn_delta(std::move(base), std::move(delta), util::now_utc());
}

std::string history_message_fingerprint(const HistoryMessage& message) {
  // The canonical JSON holds all four members and tells an absent member from
  // any present value, so equal texts mean equal messages.
  return sha256_hex(json::write_text(message));
}

TurnDeltaChain start_turn_delta_chain(ContextBundle& base, std::optional<util::Uuid> session_id) {
  // Replaces any id the base already had, and does so before hashing so that the hash covers the
  // final id.
  base.session_id = session_id ? *session_id : util::Uuid::v4();
  TurnDeltaChain chain;
  chain.session_id = *base.session_id;
  chain.base_bundle_sha256 = context_bundle_sha256(base);
  // The base's own messages count as sent, so later deltas leave them out.
  for (const auto& message : base.conversation_history) {
    chain.sent_messages.insert(history_message_fingerprint(message));
  }
  chain.mcp_server_names = server_names(base.mcp_catalog);
  chain.hook_ids = hook_ids(base.hook_catalog);
  chain.base_mcp_catalog = base.mcp_catalog;
  chain.base_hook_catalog = base.hook_catalog;
  return chain;
}

TurnDelta next_turn_delta(TurnDeltaChain& chain, const ContextBundle& turn_bundle) {
  // The chain starts at 0, so the first delta is turn 1; at 4294967295 the counter stays put
  // instead of wrapping to 0.
  if (chain.turn_counter < std::numeric_limits<std::uint32_t>::max()) ++chain.turn_counter;
  TurnDelta delta{chain.session_id, chain.base_bundle_sha256, chain.turn_counter, {}, std::nullopt,
                  std::nullopt};
  for (const auto& message : turn_bundle.conversation_history) {
    // The insert both tests and records a message. A second call with the same bundle therefore
    // yields no new messages, even if the first delta was never delivered.
    if (chain.sent_messages.insert(history_message_fingerprint(message)).second) {
      delta.new_messages.push_back(message);
    }
  }
  // The receiver applies every delta to the base, not to the turn before:
  // only a comparison with the base's names tells what it would hold.
  if (server_names(turn_bundle.mcp_catalog) != chain.mcp_server_names) {
    delta.mcp_catalog_patch = turn_bundle.mcp_catalog;
  }
  if (hook_ids(turn_bundle.hook_catalog) != chain.hook_ids) {
    delta.hook_catalog_patch = turn_bundle.hook_catalog;
  }
  return delta;
}

// The reference points into either the delta or the chain, so both must outlive its use; passing a
// temporary would leave it dangling.
const std::vector<McpServerEntry>& delta_mcp_catalog(const TurnDeltaChain& chain,
                                                     const TurnDelta& delta) {
  return delta.mcp_catalog_patch ? *delta.mcp_catalog_patch : chain.base_mcp_catalog;
}

const std::vector<HookEntry>& delta_hook_catalog(const TurnDeltaChain& chain,
                                                 const TurnDelta& delta) {
  return delta.hook_catalog_patch ? *delta.hook_catalog_patch : chain.base_hook_catalog;
}

}  // namespace zembric::protocol
