#include "json/codec.hpp"

namespace zembric::json {

void fail_invalid_type(const Node& node, const ReadContext& context, std::string_view expected) {
  context.fail(fmt::format("invalid type: {}, expected {}", describe_found(node), expected),
               node.end);
}

double Codec<double>::read(Node& node, const ReadContext& context) {
  switch (node.kind) {
    case Node::Kind::floating:
      return node.floating;
    case Node::Kind::integer:
      return static_cast<double>(node.integer);
    case Node::Kind::unsigned_integer:
      return static_cast<double>(node.unsigned_integer);
    default:
      fail_invalid_type(node, context, "f64");
  }
}

namespace {

[[noreturn]] void fail_out_of_range(const Node& node, const ReadContext& context,
                                    std::string_view kind) {
  const auto shown = node.kind == Node::Kind::integer ? fmt::format("{}", node.integer)
                                                      : fmt::format("{}", node.unsigned_integer);
  context.fail(fmt::format("invalid value: integer `{}`, expected {}", shown, kind), node.end);
}

}  // namespace

std::int64_t read_integer_in_range(Node& node, const ReadContext& context, std::int64_t min,
                                   std::int64_t max, std::string_view kind) {
  if (node.kind == Node::Kind::integer) {
    if (node.integer < min) fail_out_of_range(node, context, kind);
    return node.integer;
  }
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer > static_cast<std::uint64_t>(max)) {
      fail_out_of_range(node, context, kind);
    }
    return static_cast<std::int64_t>(node.unsigned_integer);
  }
  fail_invalid_type(node, context, kind);
}

std::uint64_t read_unsigned_in_range(Node& node, const ReadContext& context, std::uint64_t max,
                                     std::string_view kind) {
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer > max) fail_out_of_range(node, context, kind);
    return node.unsigned_integer;
  }
  if (node.kind == Node::Kind::integer) fail_out_of_range(node, context, kind);
  fail_invalid_type(node, context, kind);
}

}  // namespace zembric::json
