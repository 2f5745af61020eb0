#include "platform/unicode_api.hpp"

#include "platform/shared_library.hpp"

// Two steps, so that a function's name is expanded to its versioned form
// before it becomes a string.
#define ZEMBRIC_UNICODE_STRING(text) #text
#define ZEMBRIC_UNICODE_SYMBOL(name) ZEMBRIC_UNICODE_STRING(name)

namespace zembric::platform::detail {

const char* const kUnicodeLibrary = "libicuuc.so." ZEMBRIC_UNICODE_SYMBOL(U_ICU_VERSION_MAJOR_NUM);

UnicodeApi load_unicode_api(std::initializer_list<const char*> names) {
  UnicodeApi api;
  const auto library = SharedLibrary::open(names);
#define ZEMBRIC_UNICODE_BIND(name) library.bind(api.name, ZEMBRIC_UNICODE_SYMBOL(name));
  ZEMBRIC_UNICODE_FUNCTIONS(ZEMBRIC_UNICODE_BIND)
#undef ZEMBRIC_UNICODE_BIND
  return api;
}

const UnicodeApi& unicode_api() {
  // A failed load throws out of the initialiser and is tried again next time.
  static const UnicodeApi api = load_unicode_api({kUnicodeLibrary});
  return api;
}

}  // namespace zembric::platform::detail
