#pragma once
// libsodium must be initialised before it draws random numbers or makes keys.
// Initialising again is harmless and cheap.

namespace zembric::core {

// Throws util::Error "failed to initialise libsodium" when libsodium cannot
// start (no usable random source).
void init_crypto_library();

}  // namespace zembric::core
