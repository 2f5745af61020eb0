#include "json/util_codecs.hpp"

namespace zembric::json {

util::Uuid Codec<util::Uuid>::read(Node& node, const ReadContext& context) {
  if (node.kind != Node::Kind::string) fail_invalid_type(node, context, "a formatted UUID string");
  try {
    return util::Uuid::parse(node.string);
  } catch (const util::Error& e) {
    context.fail(std::string("UUID parsing failed: ") + e.what(), node.end);
  }
}

void Codec<util::Uuid>::write(Writer& writer, const util::Uuid& value) {
  writer.string(value.to_string());
}

util::Timestamp Codec<util::Timestamp>::read(Node& node, const ReadContext& context) {
  if (node.kind != Node::Kind::string) {
    fail_invalid_type(node, context, "an RFC 3339 formatted date and time string");
  }
  try {
    return util::parse_rfc3339(node.string);
  } catch (const util::Error& e) {
    context.fail(e.what(), node.end);
  }
}

void Codec<util::Timestamp>::write(Writer& writer, const util::Timestamp& value) {
  writer.string(util::format_rfc3339(value));
}

}  // namespace zembric::json
