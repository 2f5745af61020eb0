#include "core/crypto_init.hpp"

#include <sodium.h>

#include "util/error.hpp"

namespace zembric::core {

void init_crypto_library() {
  // 1 means "already initialised", which is success too.
  if (sodium_init() < 0) throw util::Error("failed to initialise libsodium");
}

}  // namespace zembric::core
