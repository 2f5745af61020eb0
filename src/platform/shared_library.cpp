#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "util/error.hpp"

namespace zembric::platform {

SharedLibrary SharedLibrary::open(std::initializer_list<const char*> names) {
  std::string reason = "no library name given";
  for (const char* name : names) {
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle, name);
    const char* why = ::dlerror();
    if (reason == "no library name given") reason = why != nullptr ? why : "unknown reason";
  }
  throw util::Error(
      fmt::format("loading {}: {}", names.size() != 0 ? *names.begin() : "a library", reason));
}

void* SharedLibrary::find(const char* name) const noexcept {
  ::dlerror();
  return ::dlsym(handle_, name);
}

void* SharedLibrary::symbol(const char* name) const {
  void* address = find(name);
  if (address == nullptr) throw util::Error(fmt::format("{} has no symbol {}", name_, name));
  return address;
}

}  // namespace zembric::platform
