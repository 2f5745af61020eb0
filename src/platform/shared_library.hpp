#pragma once
// A system library loaded when it is first needed rather than when the
// program starts. Commands that never make a web request or touch the
// keychain (--version, help, the MCP bridge, IPC-only commands) then never
// map libcurl or libsecret and the dozens of libraries that come with them.
// A library once loaded stays loaded for the life of the process.

#include <initializer_list>
#include <string>

namespace zembric::platform {

class SharedLibrary {
 public:
  // The first of `names` (sonames, most preferred first) that loads. Fails
  // with "loading {first name}: {loader's reason}".
  static SharedLibrary open(std::initializer_list<const char*> names);

  // The address of `name` in the library or the libraries it brought in.
  // Fails with "{library} has no symbol {name}".
  void* symbol(const char* name) const;

  // The same, or null when no library in the set has it.
  void* find(const char* name) const noexcept;

  template <class Function>
  void bind(Function*& slot, const char* name) const {
    slot = reinterpret_cast<Function*>(symbol(name));
  }

  // Binds `name` if present, else leaves `slot` null.
  template <class Function>
  void bind_if_present(Function*& slot, const char* name) const noexcept {
    slot = reinterpret_cast<Function*>(find(name));
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

}  // namespace zembric::platform
