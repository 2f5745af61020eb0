#include "core/settings_file.hpp"

#include <fmt/format.h>

#include <system_error>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::core {

std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  auto bytes = read_private_file(path);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

void write_settings_text(const std::filesystem::path& path, std::string_view text,
                         std::string_view what) {
  if (path.has_parent_path()) {
    const auto folder = path.parent_path();
    util::with_context(fmt::format("creating parent dir {}", folder.string()),
                       [&] { std::filesystem::create_directories(folder); });
  }
  util::with_context(fmt::format("writing {} to {}", what, path.string()), [&] {
    PendingFile file(path, util::bytes_of(text));
    file.replace_target();
  });
}

FileLock lock_settings_file(const std::filesystem::path& path) {
  auto lock_path = path;
  lock_path += ".lock";
  return util::with_context(fmt::format("locking {}", path.string()),
                            [&] { return FileLock(lock_path); });
}

}  // namespace zembric::core
