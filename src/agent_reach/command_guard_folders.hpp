#pragma once
// What the put-back guard knows of the folders its files lie in (each
// repository's folder, its `.git`, hooks and info folders, the projects'
// settings folders), kept between a chat's commands.
//
// Before and after each command the guard asks after a few dozen paths in
// every repository of the edit folders, most of them absent. Each folder's
// listing is kept and watched, through the guard's one watch and rule
// (command_guard_watch.hpp): a path is answered from its folder's listing
// while neither that folder nor any above it, up to its edit folder, was
// told of a change, or, where the system does not watch, while each of
// their statuses stands as it was read, settled. A folder read again is
// first watched, so a change made while it is read is told too.
//
// A file's contents can change through another of its names, or a
// mapping, which no listing tells of: the file itself is watched once the
// caller has taken its status (watch_file), and while the file is the one
// its folder's listing names and nothing was told of it (file_untouched)
// its contents need not be read again. Its status is taken all the same: a
// write through a mapping is told of only once the file's last descriptor
// is closed, which may be long after the writer ended.
//
// Paths outside the edit folders, or below a link, are unknown here and
// left to the caller.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_reach/command_guard_watch.hpp"

namespace zembric::agent_reach {

class KnownFolders {
 public:
  // Reads through `watch`, which outlives it.
  explicit KnownFolders(GuardWatch& watch);
  KnownFolders(KnownFolders&&) noexcept;
  KnownFolders& operator=(KnownFolders&&) noexcept;
  ~KnownFolders();

  // Blocking. Starts a look at the folders as they are now, in
  // `edit_folders` (existing, resolved): what changed since the last look
  // is read again when asked after.
  void begin(const std::vector<std::filesystem::path>& edit_folders);

  struct Found {
    enum class Kind {
      absent,   // not there
      folder,   // a folder: `device` and `inode` say which
      other,    // there, and not a folder: `inode` says which
      unknown,  // not known here
    };
    Kind kind = Kind::unknown;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Blocking: what `path` (lexically normal, absolute) is now.
  Found find(std::string_view path);

  struct Item {
    std::string name;
    unsigned char type;  // as a listing gives it: DT_DIR, DT_LNK, DT_REG, ...
    ino_t inode;
  };
  // Blocking: the entries of the folder `path`, by name; null when it is no
  // folder or not known here.
  const std::vector<Item>* entries(std::string_view path);
  // Whether the folder `path` was known, and has not changed, since the
  // look before this one.
  bool unchanged_since_last_look(std::string_view path);
  // Which listings are known: it moves whenever one is read again, told of
  // a change, or cannot be known without its status (not watched).
  std::uint64_t generation() const { return generation_; }
  // Blocking. Whether, in this look, every listing known at `generation`
  // stands as it was then, the edit folders' own included: what was
  // answered from them then would be answered alike now.
  bool unchanged_since(std::uint64_t generation);
  // The guard changed `path` itself (put back, set aside): its folder, and
  // it if a folder, are read again when next asked after.
  void changed(std::string_view path);

  // Blocking. Watches the regular file `path`, open (without following a
  // link) as `fd`, and takes its status once it is watched: its status,
  // and in `watched` which watch it was taken under (0 when none).
  std::optional<struct stat> watch_file(std::string_view path, int fd, std::uint64_t& watched);
  // Whether `path` is still the file the watch `watched` was put on, and
  // nothing was done to it since: a status taken under it stands. (An
  // inode's number alone does not say: a file made after another is
  // removed may be given it.)
  bool file_untouched(std::string_view path, std::uint64_t watched);

  struct Folder;

 private:
  Folder* folder(std::string_view path, bool& absent);
  Folder* read(std::string_view path, Folder* kept, const Found& expected);
  // Whether the unwatched folder `path` is still `kept`, by its status.
  bool status_stands(std::string_view path, const Folder& kept) const;
  bool in_edit_folder(std::string_view path) const;

  GuardWatch* guard_;
  platform::FolderWatch* watch_;
  std::unordered_set<int> touched_;
  bool all_touched_ = false;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<Folder>, TextHash, std::equal_to<>> folders_;
  struct File {
    int watch;
    ino_t inode;
    std::uint64_t serial;  // which watch this is, of all put on files
  };
  std::uint64_t last_serial_ = 0;
  std::unordered_map<std::string, File, TextHash, std::equal_to<>> files_;
  void forget_file(std::string_view path);
  std::vector<std::string> edit_folders_;
  std::uint64_t look_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace zembric::agent_reach
