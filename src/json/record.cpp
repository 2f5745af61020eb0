#include "json/record.hpp"

namespace zembric::json::detail {

void fail_missing_field(std::string_view key, const Node& object, const ReadContext& context) {
  context.fail(fmt::format("missing field `{}`", key), object.end);
}

void fail_duplicate_field(const Node::Member& member, const ReadContext& context) {
  context.fail(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

void fail_positional_too_short(std::size_t found, std::string_view name, std::size_t size,
                               const Node& array, const ReadContext& context) {
  context.fail(
      fmt::format("invalid length {}, expected struct {} with {} elements", found, name, size),
      array.end);
}

void fail_positional_too_long(const Node& array, std::size_t size, const ReadContext& context) {
  if (context.from_text) {
    // The reader stops after the last member and finds more where the array
    // should have ended.
    context.fail("trailing characters", size == 0 ? array.end : array.elements[size - 1].end + 1);
  }
  context.fail(
      fmt::format("invalid length {}, expected fewer elements in array", array.elements.size()),
      array.end);
}

void fail_not_a_record(const Node& node, std::string_view name, const ReadContext& context) {
  fail_invalid_type(node, context, fmt::format("struct {}", name));
}

}  // namespace zembric::json::detail
