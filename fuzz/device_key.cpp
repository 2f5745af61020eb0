// device.key as the daemon reads it from the product folder. Any file gives
// the key pair it holds or an error, never a new identity in its place: the
// file is left as it was.

#include "core/device_key.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

namespace {

std::string& key_path() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto product = zembric::fuzz::use_private_home();
  key_path() = product + "/" + std::string(zembric::core::kDeviceKeyFileName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric;
  const auto content = fuzz::text_of(data, size);
  fuzz::write_file(key_path(), content);
  try {
    const auto pair = core::load_or_create_device_key();
    fuzz::require(size == core::kDeviceKeyFileBytes, "only a whole key file gives a key pair");
    fuzz::require(std::equal(pair.public_key.begin(), pair.public_key.end(), data),
                  "the key pair is the file's");
  } catch (const util::Error&) {
    fuzz::require(size != core::kDeviceKeyFileBytes, "a whole key file is read");
  }
  fuzz::require(fuzz::read_file(key_path()) == content, "the key file is left as it was");
  return 0;
}
