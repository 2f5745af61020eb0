#pragma once
// The small JSON state files of the context commands (preferences, allowlist,
// travel selections): strict parsing, and load–change–save cycles that other
// processes cannot interleave with, over core/settings_file.hpp (whole-file
// replacement in one step under a lock beside the file).
//
// A file that exists but cannot be read or parsed is never overwritten by a
// writer: it is first moved aside under a new name and a warning says where,
// so entries the reader could not understand are not lost silently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/settings_file.hpp"
#include "json/io.hpp"

namespace zembric::context {

// Throws json::ReadError for a byte-order mark at the start or a key given
// twice in any object of the document.
void check_strict_json(std::string_view text);

// Reads a whole document as T with the strict rules above.
template <class T>
T parse_state_json(std::string_view text) {
  check_strict_json(text);
  return json::read_text<T>(text);
}

// Moves an unusable file to "<file>.unreadable-<UTC time>" and logs a warning
// under `log_target` naming both paths. Returns the new path.
std::filesystem::path set_aside_state_file(const std::filesystem::path& path,
                                           std::string_view log_target,
                                           const std::exception_ptr& why);

// Under the file's lock: reads the current content with `parse` (an absent
// file gives `fresh`; an unusable one is set aside and gives `fresh`), lets
// `change` edit it, and writes `serialise` of the result back in one step.
template <class T, class Parse, class Serialise, class Change>
T update_state_file(const std::filesystem::path& path, std::string_view log_target, T fresh,
                    Parse&& parse, Serialise&& serialise, Change&& change) {
  const core::FileLock lock = core::lock_settings_file(path);
  T value = std::move(fresh);
  try {
    if (auto text = core::read_settings_text(path)) value = parse(*text);
  } catch (...) {
    set_aside_state_file(path, log_target, std::current_exception());
  }
  change(value);
  core::write_settings_text(path, serialise(value), path.filename().string());
  return value;
}

}  // namespace zembric::context
