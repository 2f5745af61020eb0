#pragma once
// The few ICU functions used for Unicode case mapping, loaded on first use
// (see shared_library.hpp): a command that never lower-cases user text never
// maps ICU's common library and its 30 MB data library.
//
// ICU gives each exported C function its major version as a suffix
// (`ucasemap_open_72`); the headers rename every call to match. The loader
// binds those same renamed names in the library of the same major version,
// so each slot has exactly the type the headers declare.

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <initializer_list>

namespace zembric::platform::detail {

// Each entry is the ICU function of that name, called as `unicode_api().{name}`.
#define ZEMBRIC_UNICODE_FUNCTIONS(X) \
  X(ucasemap_open)                   \
  X(ucasemap_close)                  \
  X(ucasemap_utf8ToLower)            \
  X(u_errorName)

// The soname of the ICU common library the headers belong to ("libicuuc.so.72").
extern const char* const kUnicodeLibrary;

struct UnicodeApi {
#define ZEMBRIC_UNICODE_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRIC_UNICODE_FUNCTIONS(ZEMBRIC_UNICODE_MEMBER)
#undef ZEMBRIC_UNICODE_MEMBER
};

// Loads the first of `names` that opens and binds every function. Fails with
// "loading {first name}: {loader's reason}" or "{library} has no symbol
// {versioned name}".
UnicodeApi load_unicode_api(std::initializer_list<const char*> names);

// Loads kUnicodeLibrary once (thread-safe); a failed load is tried again on
// the next call.
const UnicodeApi& unicode_api();

}  // namespace zembric::platform::detail
