/*
 * Turns a JSON node into a Frame and a Frame back into JSON or debug text. Reading goes through
 * Codec::read, which picks the object or the positional reader; both find the tag's index, move
 * the remaining entries into a payload node and hand it to the reader at that index in
 * kKindReaders. Writing and debug rendering visit the alternative the frame holds. ControlMessage
 * is handled apart throughout, because it is a bare enum and not a record with described members.
 */
#include "protocol/frame.hpp"

#include <utility>

#include "json/io.hpp"
#include "json/record_members.hpp"
#include "util/variant_text.hpp"

namespace zembric::protocol {
namespace {

using json::Node;
using json::ReadContext;

// Indexed by the enumerator's value, so the order must stay that of ControlMessage.
constexpr std::array<std::string_view, 3> kControlNames{"Pause", "Resume", "Drain"};

// The position found in kFrameTags doubles as the variant index: "tunnel_frame" gives 5, the place
// of TunnelFrame in FramePayload. Matching is exact, including case.
std::size_t read_tag(const Node& value, const ReadContext& context) {
  if (value.kind != Node::Kind::string) {
    json::fail_invalid_type(value, context, "variant identifier");
  }
  for (std::size_t i = 0; i < kFrameTags.size(); ++i) {
    if (kFrameTags[i] == value.string) return i;
  }
  context.fail(util::unknown_variant_message(value.string, kFrameTags), value.end);
}

// The action of a control frame: its spelling, or (positional form only) its
// index.
ControlMessage read_action(const Node& value, bool index_allowed, const ReadContext& context) {
  static constexpr auto spellings = json::spellings_of<ControlMessage>();
  if (value.kind == Node::Kind::string) {
    if (auto action = json::from_spelling<ControlMessage>(value.string)) return *action;
    context.fail(util::unknown_variant_message(value.string, spellings), value.end);
  }
  // With three spellings, 1 reads as resume and 3 is refused with "0 <= i < 3". The bound check
  // keeps the cast within the declared enumerators, which count up from 0.
  if (index_allowed && value.kind == Node::Kind::unsigned_integer) {
    if (value.unsigned_integer < spellings.size()) {
      return static_cast<ControlMessage>(value.unsigned_integer);
    }
    context.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                             value.unsigned_integer, spellings.size()),
                 value.end);
  }
  json::fail_invalid_type(value, context, "variant identifier");
}

// The payload is either an array or an object, since the two frame readers build nothing else;
// that is why the kind is not checked again after the array case.
ControlMessage read_control(Node& payload, const ReadContext& context) {
  if (payload.kind == Node::Kind::array) {
    if (payload.elements.empty()) context.fail("missing field `action`", payload.end);
    return read_action(payload.elements.front(), true, context);
  }
  const Node* action = nullptr;
  // The whole list is scanned before the value is read, so a repeated `action` is reported ahead
  // of a bad spelling in the first one. Other keys are passed over.
  for (const auto& member : payload.members) {
    if (member.key != "action") continue;
    if (action != nullptr) context.fail("duplicate field `action`", member.key_end);
    action = &member.value;
  }
  if (action == nullptr) context.fail("missing field `action`", payload.end);
  return read_action(*action, false, context);
}

// Constructs by index and not by type, so the resulting frame's tag() is the very tag that
// selected this reader.
template <std::size_t I>
Frame read_kind(Node& payload, const ReadContext& context) {
  using Payload = std::variant_alternative_t<I, FramePayload>;
  if constexpr (std::is_same_v<Payload, ControlMessage>) {
    return Frame(std::in_place_index<I>, read_control(payload, context));
  } else {
    return Frame(std::in_place_index<I>, json::Codec<Payload>::read(payload, context));
  }
}

using KindReader = Frame (*)(Node&, const ReadContext&);

// Entry i builds alternative i, so the table follows FramePayload by itself when a kind is added.
// The hand-written tag and name arrays must get their entry at the same position.
constexpr auto kKindReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<KindReader, kFrameKinds>{&read_kind<I>...};
}
(std::make_index_sequence<kFrameKinds>{});

// The entries beside the tag, in their order, as one object for the payload's
// reader; its missing-member errors point at the end of the frame.
Frame read_object(Node& node, const ReadContext& context) {
  // The tag may follow the payload's keys, so members are gathered first and read only after the
  // loop. {"action":"pause","type":"control"} leaves `action` here and kind 18. The members are
  // moved out, which leaves the caller's node spent.
  Node payload;
  payload.kind = Node::Kind::object;
  payload.end = node.end;
  payload.members.reserve(node.members.size());
  std::optional<std::size_t> kind;
  for (auto& member : node.members) {
    if (member.key == "type") {
      if (kind) context.fail("duplicate field `type`", member.key_end);
      kind = read_tag(member.value, context);
    } else {
      payload.members.push_back(std::move(member));
    }
  }
  if (!kind) context.fail("missing field `type`", node.end);
  return kKindReaders[*kind](payload, context);
}

// Takes the tag from the front and passes on the rest: ["control", 1] becomes the payload [1],
// which reads as resume.
Frame read_positional(Node& node, const ReadContext& context) {
  if (node.elements.empty()) context.fail("missing field `type`", node.end);
  const auto kind = read_tag(node.elements.front(), context);
  Node payload;
  payload.kind = Node::Kind::array;
  payload.end = node.end;
  // Starting at the second element is valid because an empty array was refused above.
  payload.elements.assign(std::make_move_iterator(node.elements.begin() + 1),
                          std::make_move_iterator(node.elements.end()));
  return kKindReaders[kind](payload, context);
}

}  // namespace

void serialize_frame(const Frame& frame, std::string& out) {
  json::Writer writer(out);
  json::write(writer, frame);
}

Frame deserialize_frame_text(std::string_view text) {
  return json::read_text<Frame>(text);
}

Frame deserialize_frame_bytes(std::span<const std::uint8_t> bytes) {
  // The JSON lexer refuses ill-formed UTF-8 inside strings, and any other
  // byte outside the ASCII range is a syntax error anyway.
  return json::read_text<Frame>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string debug_text(const Frame& frame) {
  return json::debug_text(frame);
}

}  // namespace zembric::protocol

namespace zembric::json {

protocol::Frame Codec<protocol::Frame>::read(Node& node, const ReadContext& context) {
  if (node.kind == Node::Kind::object) return protocol::read_object(node, context);
  if (node.kind == Node::Kind::array) return protocol::read_positional(node, context);
  fail_invalid_type(node, context, "internally tagged enum Frame");
}

void Codec<protocol::Frame>::write(Writer& writer, const protocol::Frame& frame) {
  writer.begin_object();
  writer.key("type");
  writer.string(frame.tag());
  std::visit(
      [&](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        // The spelling goes into the object already open, beside `type`, just as a record's
        // members do.
        if constexpr (std::is_same_v<Payload, protocol::ControlMessage>) {
          writer.key("action");
          writer.string(to_spelling(payload));
        } else {
          write_record_members(writer, payload);
        }
      },
      frame.payload());
  writer.end_object();
}

void DebugText<protocol::Frame>::append(std::string& out, const protocol::Frame& frame) {
  out += frame.variant_name();
  out += '(';
  std::visit(
      [&](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, protocol::ControlMessage>) {
          out += protocol::kControlNames[static_cast<std::size_t>(payload)];
        } else {
          append_debug_text(out, payload);
        }
      },
      frame.payload());
  out += ')';
}

}  // namespace zembric::json
