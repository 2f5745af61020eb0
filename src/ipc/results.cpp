/*
 * Writes and reads the outcome of an await as one flat JSON object, where `status` selects the
 * variant and the variant's own members sit beside it. Writing goes from the variant's index to
 * its name; reading finds the name first, then gives the same whole node to the codec of the
 * matching record.
 */
#include "ipc/results.hpp"

#include <array>

#include "util/variant_text.hpp"

namespace zembric::json {
namespace {

// Must keep the order of the variant's alternatives, because write() looks names up by index:
// DelegationReady has index 1 and becomes "ready".
constexpr std::array<std::string_view, 3> kOutcomeNames = {"pending", "ready", "failed"};

// The members of a variant's record, written into the object that already
// holds `status`.
template <class Variant>
void write_members(Writer& writer, const Variant& value) {
  detail::for_each_field(Codec<Variant>::description, [&](auto, const auto& f) {
    // Leaves the lambda for this field only; the remaining fields are still visited.
    if (f.omitted(value)) return;
    writer.key(f.key);
    Codec<typename std::decay_t<decltype(f)>::member_type>::write(writer, value.*(f.member));
  });
}

}  // namespace

void Codec<ipc::DelegationAwaitOutcome>::write(Writer& writer,
                                               const ipc::DelegationAwaitOutcome& value) {
  writer.begin_object();
  writer.key("status");
  writer.string(kOutcomeNames[value.outcome.index()]);
  std::visit([&](const auto& variant) { write_members(writer, variant); }, value.outcome);
  writer.end_object();
}

ipc::DelegationAwaitOutcome Codec<ipc::DelegationAwaitOutcome>::read(Node& node,
                                                                     const ReadContext& context) {
  if (node.kind != Node::Kind::object) {
    fail_invalid_type(node, context, "internally tagged enum DelegationAwaitOutcome");
  }
  const Node* tag = nullptr;
  // Runs through all members without stopping, so the last of several `status` keys counts.
  for (const auto& member : node.members) {
    if (member.key == "status") tag = &member.value;
  }
  // The dereference below relies on fail() not returning.
  if (tag == nullptr) context.fail("missing field `status`", node.end);
  if (tag->kind != Node::Kind::string) fail_invalid_type(*tag, context, "variant identifier");
  if (tag->string == kOutcomeNames[0]) {
    return {Codec<ipc::DelegationPending>::read(node, context)};
  }
  if (tag->string == kOutcomeNames[1]) return {Codec<ipc::DelegationReady>::read(node, context)};
  if (tag->string == kOutcomeNames[2]) return {Codec<ipc::DelegationFailed>::read(node, context)};
  context.fail(util::unknown_variant_message(tag->string, kOutcomeNames), tag->end);
}

}  // namespace zembric::json
