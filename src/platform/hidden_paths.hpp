#pragma once
// What a child that otherwise runs as its user may neither read nor run: a
// few folders and files taken out of its view, whatever its command line
// says, instead of a guess from its command line at what it might read.
//
// On Linux a Landlock ruleset that handles only reading files and running
// them, so that writing, listing and everything else stay as the user has
// them. Landlock grants, it never refuses: a rule on a folder covers all
// beneath it, so the ruleset grants every entry along the way to a hidden
// path but the one that leads there (the other entries of each folder above
// it, each whole), and nothing on the hidden path itself. A link among
// those entries is granted nothing: where it leads is granted, or not, as
// itself. An entry made after the child started, in a folder along the
// way, is granted nothing either: the child cannot read what it makes
// beside a hidden folder, only what it makes further down.

#include <filesystem>
#include <vector>

namespace zembric::platform {

struct HiddenPaths {
  // Folders (with all beneath them) and files; each as its links resolve.
  std::vector<std::filesystem::path> paths;
  // Inside a hidden folder, what stays readable after all (a folder with
  // all beneath it, or a file); a link is nothing.
  std::vector<std::filesystem::path> shown = {};

  friend bool operator==(const HiddenPaths&, const HiddenPaths&) = default;
};

// One entry the child may read and run: a folder with all beneath it, or a
// single file (any entry that is not a folder).
struct HidingGrant {
  std::filesystem::path path;
  bool folder = false;

  friend bool operator==(const HidingGrant&, const HidingGrant&) = default;
};

// The entries granted so that everything but `hidden` stays readable, in
// the order found: each hidden path's links resolved (the part that exists),
// one inside another left to the outer, then every entry of each folder
// along the way that neither is nor leads to a hidden path, links left out,
// then what is shown inside a hidden folder.
// A folder along the way that cannot be listed grants nothing of its own.
// Reads the file system.
std::vector<HidingGrant> hiding_grants(const HiddenPaths& hidden);

}  // namespace zembric::platform
