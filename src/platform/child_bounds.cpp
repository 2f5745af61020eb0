/*
 * Makes and removes a child's own temporary folder, and copies a set of bounds onto a child's
 * spec. The spec receives only the folder's path, not a share in it, so someone must hold the
 * bounds while the child uses it.
 */
#include "platform/child_bounds.hpp"

#include <stdlib.h>

#include <system_error>

#include "util/error.hpp"

namespace zembric::platform {

namespace fs = std::filesystem;

std::shared_ptr<const OwnFolder> OwnFolder::make(std::string_view prefix) {
  return util::with_context("creating a temporary folder of its own", [&] {
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) util::throw_os_error();
    return std::shared_ptr<const OwnFolder>(new OwnFolder(fs::path(pattern)));
  });
}

OwnFolder::~OwnFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool ChildBounds::alike(const ChildBounds& other) const {
  return confinement == other.confinement && hidden == other.hidden &&
         environment == other.environment && ends_whole == other.ends_whole &&
         (own_folder == nullptr) == (other.own_folder == nullptr) &&
         own_folder_variables == other.own_folder_variables;
}

void ChildBounds::apply_to(ChildSpec& spec) const {
  spec.confinement = confinement;
  spec.hidden = hidden;
  for (const auto& [name, value] : environment) spec.environment.changes[name] = value;
  if (own_folder) {
    // Added to the spec's copy, so these bounds stay unchanged and can be applied again.
    if (spec.confinement) spec.confinement->writable.push_back(own_folder->path());
    // Runs after the plain environment changes, so it wins for a name in both; "cache" in /tmp/a
    // gives /tmp/a/cache.
    for (const auto& [name, inside] : own_folder_variables) {
      spec.environment.changes[name] =
          (inside.empty() ? own_folder->path() : own_folder->path() / inside).string();
    }
  }
  spec.ends_whole = ends_whole;
}

}  // namespace zembric::platform
