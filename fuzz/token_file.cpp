// tokens.enc as the token store reads it: "0" first hands the rest over as
// the file itself; any other kind seals the rest under the device key first,
// so that the fuzzer works on what the store reads after opening. Any file
// gives the tokens or an error; tokens that were read save and load back
// unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto_init.hpp"
#include "core/sealed_file.hpp"
#include "core/token_store.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

namespace zembric::fuzz {
namespace {

struct Files {
  std::string path;
  std::array<std::uint8_t, 32> seed{};
};

Files& files() {
  static Files instance;
  return instance;
}

// Seals the plaintext as the store's own writer does.
void write_sealed(std::string_view plaintext) {
  const core::SealedFileMessages messages{"reading", "truncated", "decrypt failed",
                                          "writing", "renaming",  "removing"};
  const core::SealedFile file(files().path, files().seed, core::kTokenFileInfoLabel, messages);
  file.save(bytes_of(plaintext));
}

}  // namespace
}  // namespace zembric::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zembric;
  core::init_crypto_library();
  auto& files = fuzz::files();
  files.path = fuzz::use_private_home() + "/" + std::string(core::kTokenFileName);
  files.seed.fill(0x42);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric;
  const auto input = fuzz::select(data, size, 2);
  if (input.kind == 0) {
    fuzz::write_file(fuzz::files().path, input.bytes);
  } else {
    fuzz::write_sealed(input.bytes);
  }
  core::EncryptedFileTokenStore store(fuzz::files().path, fuzz::files().seed);
  std::optional<core::TokenSet> tokens;
  try {
    tokens = store.load();
  } catch (const util::Error&) {
    return 0;
  }
  fuzz::require(tokens.has_value(), "a file that is there holds tokens or is refused");
  store.save(*tokens);
  fuzz::require(store.load() == tokens, "saved tokens load back unchanged");
  return 0;
}
