#include "json/vocabulary.hpp"

namespace zembric::json::detail {
namespace {

std::size_t index_of(std::string_view text, std::size_t end, const ReadContext& context,
                     std::span<const std::string_view> spellings) {
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return i;
  }
  context.fail(util::unknown_variant_message(text, spellings), end);
}

}  // namespace

std::size_t read_spelling(Node& node, const ReadContext& context,
                          std::span<const std::string_view> spellings) {
  switch (node.kind) {
    case Node::Kind::string:
      return index_of(node.string, node.end, context, spellings);
    case Node::Kind::object: {
      if (node.members.size() != 1) {
        context.fail("invalid value: map, expected map with a single key", node.end);
      }
      auto& member = node.members.front();
      const auto index = index_of(member.key, member.key_end, context, spellings);
      if (!member.value.is_null()) fail_invalid_type(member.value, context, "unit variant");
      return index;
    }
    default:
      // Text readers stop at the first character that cannot start a variant.
      if (context.from_text) context.fail("expected value", node.end);
      fail_invalid_type(node, context, "variant identifier");
  }
}

}  // namespace zembric::json::detail
