#include "donor/config_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <span>

#include "core/private_file.hpp"
#include "util/error.hpp"

namespace zembric::donor {

core::DaemonConfig config_for_file(const core::DaemonConfig& config) {
  core::DaemonConfig written = config;
  written.access_token.reset();
  return written;
}

void write_donor_config_file(const core::DaemonConfig& config, const std::filesystem::path& path) {
  const std::string text = util::with_context("serialising config to TOML", [&] {
    return core::serialize_daemon_config_toml(config_for_file(config));
  });
  util::with_context("creating .zembric directory", [&] {
    const auto folder = path.parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw util::Error(error.message());
  });
  util::with_context(fmt::format("writing config to {}", path.string()), [&] {
    core::PendingFile pending(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    pending.replace_target();
  });
}

}  // namespace zembric::donor
