#include "core/device_key.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/crypto_init.hpp"
#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

// Whether the key file exists. Only a missing file may lead to a new
// identity; a file that cannot be examined is reported, not replaced.
bool key_file_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  throw util::Error("reading device key file", std::make_exception_ptr(util::OsError(error)));
}

DeviceKeyPair read_key_file(const std::filesystem::path& path) {
  auto content = util::with_context("reading device key file", [&] {
    auto bytes = read_private_file(path);
    // Removed between the existence check and the read.
    if (!bytes) throw util::OsError(ENOENT);
    return std::move(*bytes);
  });
  if (content.size() != kDeviceKeyFileBytes) {
    throw util::Error(fmt::format("device key file corrupt (expected {} bytes, got {})",
                                  kDeviceKeyFileBytes, content.size()));
  }
  DeviceKeyPair pair;
  std::copy_n(content.data(), 32, pair.public_key.begin());
  std::copy_n(content.data() + 32, 64, pair.secret_key.data());
  return pair;
}

// Makes a new pair and installs it unless another process got there first;
// returns the pair that is on disk afterwards.
DeviceKeyPair create_key_file(const std::filesystem::path& path) {
  DeviceKeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  util::SecureBytes content(kDeviceKeyFileBytes);
  std::copy(pair.public_key.begin(), pair.public_key.end(), content.data());
  std::copy_n(pair.secret_key.data(), 64, content.data() + 32);

  const bool installed = util::with_context("writing device key file", [&] {
    PendingFile file(path, content.span());
    return file.install_if_absent();
  });
  if (installed) return pair;
  // Another process created the key meanwhile: its key is the identity.
  return read_key_file(path);
}

}  // namespace

DeviceKeyPair load_or_create_device_key() {
  init_crypto_library();
  const auto path = resolve_config_dir() / kDeviceKeyFileName;
  if (key_file_exists(path)) return read_key_file(path);
  return create_key_file(path);
}

Ed25519Signature sign_with_device_key(std::span<const std::uint8_t, 64> secret_key,
                                      std::span<const std::uint8_t> message) {
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_key.data());
  return signature;
}

bool verify_device_signature(std::span<const std::uint8_t, 32> public_key,
                             std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t, 64> signature) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace zembric::core
