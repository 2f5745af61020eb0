/*
 * Builds a child's environment list by merging the changes into this process's own.
 */
#include "platform/child_environment.hpp"

extern char** environ;

namespace zembric::platform {

std::vector<std::string> ChildEnvironment::entries() const {
  std::vector<std::string> out;
  if (inherit) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      const auto name = text.substr(0, text.find('='));
      // A changed name is skipped even when its value is nothing, which is how a variable gets
      // removed.
      if (!changes.contains(name)) out.push_back(std::move(text));
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace zembric::platform
