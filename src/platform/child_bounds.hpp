#pragma once
// The bounds a child runs within, apart from what it runs and where: its
// kernel confinement, the changes to the environment it inherits, a folder
// of its own to write, and whether everything it starts ends with it. One
// value, made where the child's kind is known and handed to whoever starts
// it, so that no starter picks a subset.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "platform/confinement.hpp"

namespace zembric::platform {

// A folder one child (and all it starts) writes as its own, in the system's
// temporary folder, 0700. Removed with all it holds when the last holder
// lets go: a server's lives as long as the server.
class OwnFolder {
 public:
  // Throws util::Error when the folder cannot be made.
  static std::shared_ptr<const OwnFolder> make(std::string_view prefix);

  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit OwnFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// No value holds bounds by default: a child meant to run unbounded asks for
// that by name (`unconfined`), so a starter that forgets its bounds does not
// compile rather than start the child open.
struct ChildBounds {
  // None: the child is not confined.
  std::optional<Confinement> confinement;
  // None confined: what the child may neither read nor run.
  std::optional<HiddenPaths> hidden;
  // Set (a value) or removed (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  bool ends_whole = false;
  // Written by the child too (added to the confinement's writable folders).
  std::shared_ptr<const OwnFolder> own_folder;
  // Variables set to a path inside `own_folder` ("" for the folder itself).
  std::map<std::string, std::string> own_folder_variables;

  // None: the child runs as this process does (the person's own command).
  static ChildBounds unconfined() { return ChildBounds(); }
  // None but that everything the child starts ends with it.
  static ChildBounds unconfined_ending_whole() {
    ChildBounds bounds;
    bounds.ends_whole = true;
    return bounds;
  }

  // The same bounds, whichever own folder each holds: a running server is
  // kept while its bounds are alike.
  bool alike(const ChildBounds& other) const;
  // Puts these bounds on the child about to start; the variables its own
  // definition sets (a server's `env`) go on top afterwards.
  void apply_to(ChildSpec& child) const;

 private:
  ChildBounds() = default;
};

}  // namespace zembric::platform
