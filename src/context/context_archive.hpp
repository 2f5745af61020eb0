#pragma once
// The context archive `<project>-context.ctx.zip`: a manifest that names and
// fingerprints the bundle, then the bundle itself as readable JSON. The user
// uploads it through the web interface, which seals it in the browser.
//
// The archive is assembled in memory and put in place in one step, so a
// failure never leaves a half archive under the asked name and never
// replaces an existing file with a broken one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "protocol/context_bundle.hpp"
#include "util/time.hpp"

namespace zembric::context {

struct CtxZipManifest {
  std::string format_version;  // "1.0"
  util::Timestamp created_at;
  std::string source;         // "zembric-daemon v0.4.15"
  std::string bundle_sha256;  // of the exact bytes of bundle.json
  std::uint64_t size_bytes = 0;

  friend bool operator==(const CtxZipManifest&, const CtxZipManifest&) = default;
};

constexpr auto describe_record(std::type_identity<CtxZipManifest>) {
  using T = CtxZipManifest;
  return json::record<T>(
      "CtxZipManifest", json::field("format_version", &T::format_version),
      json::field("created_at", &T::created_at), json::field("source", &T::source),
      json::field("bundle_sha256", &T::bundle_sha256), json::field("size_bytes", &T::size_bytes));
}

// Writes `manifest.json` and `bundle.json` (indented JSON, deflated, dated
// 1980-01-01 00:00:00, Unix mode 0644) to `out`, creating missing parent
// folders. Errors carry "writing archive {out}" over the failing step.
CtxZipManifest write_context_archive(const protocol::ContextBundle& bundle,
                                     const std::filesystem::path& out, std::string_view version,
                                     util::Timestamp now = util::now_utc());

// Where `context export` builds from and writes to.
struct ExportTarget {
  std::filesystem::path project;
  std::filesystem::path out;
};

// The project folder is `cwd` or the current folder; the archive goes to `out`
// or, by default, to "<project name>-context.ctx.zip" in the current folder
// (even when `cwd` names another folder). The project name is the folder's
// last component when it is valid UTF-8, else "project". Throws with
// "resolving current working directory" when the current folder is needed
// and cannot be read.
ExportTarget resolve_export_target(const std::optional<std::filesystem::path>& out,
                                   const std::optional<std::filesystem::path>& cwd);

// The lines `context export` prints after writing the archive.
std::string export_summary(const std::filesystem::path& out, const CtxZipManifest& manifest);

}  // namespace zembric::context
