#include "log/line.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/time.hpp"

namespace zembric::log {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  return util::format_rfc3339_fixed(std::chrono::time_point_cast<std::chrono::nanoseconds>(when),
                                    6);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  std::string line;
  line.reserve(128 + message.size());
  json::Writer writer(line);
  writer.begin_object();
  writer.key("timestamp");
  writer.string(format_timestamp(when));
  writer.key("level");
  writer.string(level_name(level));
  writer.key("fields");
  writer.begin_object();
  writer.key("message");
  writer.string(message);
  for (const auto& field : fields) {
    writer.key(field.name);
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            writer.string(value);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            writer.integer(value);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            writer.unsigned_integer(value);
          } else if constexpr (std::is_same_v<V, bool>) {
            writer.boolean(value);
          } else {
            writer.number(value);
          }
        },
        field.value);
  }
  writer.end_object();
  writer.key("target");
  writer.string(target);
  writer.end_object();
  line += '\n';
  return line;
}

}  // namespace zembric::log
