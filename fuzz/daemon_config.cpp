// config.toml as the daemon reads it from the product folder. Any file gives
// the settings or an error; settings that were read write out as a file that
// reads back to the same settings.

#include "core/daemon_config.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

namespace {

std::string& config_path() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembric::fuzz::use_private_home();
  config_path() = zembric::core::config_file_path().string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric;
  fuzz::write_file(config_path(), fuzz::text_of(data, size));
  std::optional<core::DaemonConfig> config;
  try {
    config = core::load_daemon_config();
  } catch (const util::Error&) {
    return 0;
  }
  std::string written;
  try {
    written = core::serialize_daemon_config_toml(*config);
  } catch (const util::Error&) {
    // Values the writer refuses (text that is not UTF-8, numbers past the
    // TOML range) cannot come from a file that was read.
    fuzz::require(false, "settings read from a file can be written");
  }
  fuzz::write_file(config_path(), written);
  fuzz::require(core::load_daemon_config() == *config, "written settings read back unchanged");
  return 0;
}
