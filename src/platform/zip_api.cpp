#include "platform/zip_api.hpp"

#include "platform/shared_library.hpp"

namespace zembric::platform {

ZipApi load_zip_api(std::initializer_list<const char*> names) {
  ZipApi api;
  const auto library = SharedLibrary::open(names);
#define ZEMBRIC_ZIP_BIND(name) library.bind(api.name, #name);
  ZEMBRIC_ZIP_FUNCTIONS(ZEMBRIC_ZIP_BIND)
#undef ZEMBRIC_ZIP_BIND
  return api;
}

const ZipApi& zip_api() {
  // A failed load throws out of the initialiser and is tried again next time.
  // libzip.so.4 is the interface these headers declare; libzip.so, the
  // development link, names the library the headers came with.
  static const ZipApi api = load_zip_api({"libzip.so.4", "libzip.so"});
  return api;
}

}  // namespace zembric::platform
