#pragma once
// Per-turn patches of a chat session's context: after the first turn has sent
// the full bundle (the base), each later turn sends only the messages that are
// new and a replacement catalog where the set of MCP servers or hooks is not
// the base's. The donor turns a delta back into a full bundle with
// apply_turn_delta, always against the same base, which the delta names by
// session id and bundle hash.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/context_bundle.hpp"

namespace zembric::protocol {

struct TurnDelta {
  util::Uuid session_id;
  std::string base_bundle_sha256;
  std::uint32_t turn_number = 0;
  std::vector<HistoryMessage> new_messages;
  // Present only when the set of names (ids) differs from the base's; then
  // the complete catalog, and an empty one empties the merged bundle's
  // catalog.
  std::optional<std::vector<McpServerEntry>> mcp_catalog_patch;
  std::optional<std::vector<HookEntry>> hook_catalog_patch;

  friend bool operator==(const TurnDelta&, const TurnDelta&) = default;
};

constexpr auto describe_record(std::type_identity<TurnDelta>) {
  using T = TurnDelta;
  return json::record<T>("TurnDelta", json::field("session_id", &T::session_id),
                         json::field("base_bundle_sha256", &T::base_bundle_sha256),
                         json::field("turn_number", &T::turn_number),
                         json::field("new_messages", &T::new_messages).defaulted(),
                         json::field("mcp_catalog_patch", &T::mcp_catalog_patch).skip_if_none(),
                         json::field("hook_catalog_patch", &T::hook_catalog_patch).skip_if_none());
}

// The base with the delta's messages appended, the patched catalogs replaced
// and created_at set to `now`; every other member, session_id included, is
// the base's. Fails with "cached base sha256 mismatch (cached={}, delta
// expects={})" when the base's hash is not byte for byte the delta's.
ContextBundle apply_turn_delta(ContextBundle base, TurnDelta delta, util::Timestamp now);
ContextBundle apply_turn_delta(ContextBundle base, TurnDelta delta);

// The identity of a history message, made from all four of its members: two
// messages that agree in all of them are the same message.
std::string history_message_fingerprint(const HistoryMessage& message);

// What the sending side keeps for one chat session between its turns.
struct TurnDeltaChain {
  util::Uuid session_id;
  // Taken once, from the base as it was sealed; never recomputed.
  std::string base_bundle_sha256;
  std::set<std::string> sent_messages;  // history_message_fingerprint of each
  // The base's names and ids, which every delta is compared with.
  std::set<std::string> mcp_server_names;
  std::set<std::string> hook_ids;
  std::uint32_t turn_counter = 0;
  // The base's catalogs as sealed: the receiver applies every delta to the
  // base, so a delta without a patch leaves it with these.
  std::vector<McpServerEntry> base_mcp_catalog;
  std::vector<HookEntry> base_hook_catalog;
};

// First turn: gives the bundle its session id (a fresh v4 UUID when none is
// passed), then takes its hash. The bundle is sealed as it is after this call;
// any later change to it would break the hash.
TurnDeltaChain start_turn_delta_chain(ContextBundle& base,
                                      std::optional<util::Uuid> session_id = std::nullopt);

// A later turn: the delta that takes the base to this turn's bundle. Sends
// the messages not sent before (each once), a catalog patch whenever the set
// of server names or hook ids differs from the base's, and counts the turn
// (saturating).
TurnDelta next_turn_delta(TurnDeltaChain& chain, const ContextBundle& turn_bundle);

// The catalogs the receiver holds once it has applied `delta` to the chain's
// base: each patch where the delta has one, else the base's catalog.
const std::vector<McpServerEntry>& delta_mcp_catalog(const TurnDeltaChain& chain,
                                                     const TurnDelta& delta);
const std::vector<HookEntry>& delta_hook_catalog(const TurnDeltaChain& chain,
                                                 const TurnDelta& delta);

// The phrase in a donor's failure text that asks for a new base; a task result
// containing it makes the sending side drop its chain.
inline constexpr std::string_view kResendBasePhrase = "resend the base bundle";

}  // namespace zembric::protocol
