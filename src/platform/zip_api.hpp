#pragma once
// The libzip functions used to write context archives, loaded on first use
// (see shared_library.hpp): only an export maps libzip and the compression
// and crypto libraries it brings.

#include <zip.h>

#include <initializer_list>

namespace zembric::platform {

// Each entry is the libzip function of that name, called as `zip_api().{name}`.
#define ZEMBRIC_ZIP_FUNCTIONS(X)      \
  X(zip_error_init)                   \
  X(zip_error_fini)                   \
  X(zip_error_strerror)               \
  X(zip_strerror)                     \
  X(zip_source_buffer_create)         \
  X(zip_source_buffer)                \
  X(zip_source_keep)                  \
  X(zip_source_free)                  \
  X(zip_source_error)                 \
  X(zip_source_stat)                  \
  X(zip_source_open)                  \
  X(zip_source_read)                  \
  X(zip_source_close)                 \
  X(zip_open_from_source)             \
  X(zip_discard)                      \
  X(zip_close)                        \
  X(zip_file_add)                     \
  X(zip_set_file_compression)         \
  X(zip_file_set_dostime)             \
  X(zip_file_set_external_attributes) \
  X(zip_stat_init)

struct ZipApi {
#define ZEMBRIC_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRIC_ZIP_FUNCTIONS(ZEMBRIC_ZIP_MEMBER)
#undef ZEMBRIC_ZIP_MEMBER
};

// Loads the first of `names` that opens and binds every function. Fails with
// "loading {first name}: {loader's reason}" or "{library} has no symbol {name}".
ZipApi load_zip_api(std::initializer_list<const char*> names);

// Loads libzip once (thread-safe); a failed load is tried again on the next
// call.
const ZipApi& zip_api();

}  // namespace zembric::platform
