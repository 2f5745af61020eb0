#include "context/state_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "json/node.hpp"
#include "json/read_error.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::context {
namespace {

void refuse_repeated_keys(const json::Node& node, std::string_view text) {
  if (node.kind == json::Node::Kind::array) {
    for (const auto& element : node.elements) refuse_repeated_keys(element, text);
    return;
  }
  if (node.kind != json::Node::Kind::object) return;
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    const auto& member = node.members[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (node.members[j].key == member.key) {
        const json::ReadContext context{text, true};
        context.fail(fmt::format("duplicate field `{}`", member.key), member.key_end);
      }
    }
    refuse_repeated_keys(member.value, text);
  }
}

}  // namespace

void check_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw json::ReadError("expected value at line 1 column 1");
  }
  refuse_repeated_keys(json::parse_text(text), text);
}

std::filesystem::path set_aside_state_file(const std::filesystem::path& path,
                                           std::string_view log_target,
                                           const std::exception_ptr& why) {
  auto aside = path;
  aside += ".unreadable-" + util::format_rfc3339_fixed(util::now_utc(), 9);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    const int errnum = errno;
    try {
      throw util::OsError(errnum);
    } catch (...) {
      util::rethrow_with_context(
          fmt::format("setting aside unreadable {} (it is kept unchanged)", path.string()));
    }
  }
  ZLOG_WARN(log_target, "unreadable file set aside — starting from defaults",
            {"path", path.string()}, {"moved_to", aside.string()},
            {"error", util::error_chain_text(why)});
  return aside;
}

}  // namespace zembric::context
