#include "context/context_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "core/private_file.hpp"
#include "json/io.hpp"
#include "platform/zip_api.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

constexpr std::uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
constexpr std::uint32_t kRegularFile0644 = 0100644;

[[noreturn]] void fail_zip(const platform::ZipApi& api, std::string_view what, zip_error_t* error) {
  std::string text = api.zip_error_strerror(error);
  api.zip_error_fini(error);
  throw util::Error(what.empty() ? text : fmt::format("{}: {}", what, text));
}

// An archive built in a growable memory buffer.
class MemoryZip {
 public:
  // The first archive loads libzip: exports are its only use.
  MemoryZip() : api_(platform::zip_api()) {
    zip_error_t error;
    api_.zip_error_init(&error);
    source_ = api_.zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_ == nullptr) fail_zip(api_, "", &error);
    api_.zip_source_keep(source_);
    archive_ = api_.zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    if (archive_ == nullptr) {
      api_.zip_source_free(source_);
      api_.zip_source_free(source_);
      fail_zip(api_, "", &error);
    }
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;
  ~MemoryZip() {
    if (archive_ != nullptr) api_.zip_discard(archive_);
    api_.zip_source_free(source_);
  }

  // The entry's bytes must stay alive until finish().
  void add(const std::string& name, std::string_view content) {
    util::with_context(fmt::format("starting {}", name), [&] {
      zip_source_t* data = api_.zip_source_buffer(archive_, content.data(), content.size(), 0);
      if (data == nullptr) throw util::Error(api_.zip_strerror(archive_));
      const zip_int64_t index = api_.zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        api_.zip_source_free(data);
        throw util::Error(api_.zip_strerror(archive_));
      }
      const auto at = static_cast<zip_uint64_t>(index);
      if (api_.zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
          api_.zip_file_set_dostime(archive_, at, 0, kDosDate1980, 0) != 0 ||
          api_.zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX,
                                                kRegularFile0644 << 16) != 0) {
        throw util::Error(api_.zip_strerror(archive_));
      }
    });
  }

  // Finishes the archive and returns its bytes.
  std::string finish() {
    util::with_context("finalising zip archive", [&] {
      if (api_.zip_close(archive_) != 0) throw util::Error(api_.zip_strerror(archive_));
      archive_ = nullptr;
    });
    return util::with_context("finalising zip archive", [&] { return read_source(); });
  }

 private:
  std::string read_source() {
    zip_stat_t stat;
    api_.zip_stat_init(&stat);
    if (api_.zip_source_stat(source_, &stat) != 0 || api_.zip_source_open(source_) != 0) {
      throw util::Error(api_.zip_error_strerror(api_.zip_source_error(source_)));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = api_.zip_source_read(source_, bytes.data(), bytes.size());
    api_.zip_source_close(source_);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
      throw util::Error("reading the finished archive from memory");
    }
    return bytes;
  }

  const platform::ZipApi& api_;
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
};

std::string archive_project_name(const std::filesystem::path& project) {
  // A trailing separator does not hide the last component; "." and ".." name
  // none.
  const auto trimmed = project.has_filename() ? project : project.parent_path();
  const auto name = trimmed.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return "project";
  }
  return name;
}

}  // namespace

CtxZipManifest write_context_archive(const protocol::ContextBundle& bundle,
                                     const std::filesystem::path& out, std::string_view version,
                                     util::Timestamp now) {
  const std::string bundle_text = util::with_context("serialising ContextBundle to JSON", [&] {
    return protocol::write_context_bundle_indented(bundle);
  });
  CtxZipManifest manifest{"1.0", now, fmt::format("zembric-daemon v{}", version),
                          protocol::sha256_hex(bundle_text), bundle_text.size()};
  const std::string manifest_text = util::with_context("serialising CtxZipManifest to JSON", [&] {
    return json::write_text(manifest, json::Style::indented);
  });

  util::with_context(fmt::format("writing archive {}", out.string()), [&] {
    const auto parent = out.parent_path();
    if (!parent.empty()) {
      util::with_context(fmt::format("creating parent dir {}", parent.string()),
                         [&] { std::filesystem::create_directories(parent); });
    }
    MemoryZip zip;
    zip.add("manifest.json", manifest_text);
    zip.add("bundle.json", bundle_text);
    const std::string archive = zip.finish();
    util::with_context(fmt::format("creating {}", out.string()), [&] {
      core::PendingFile pending(out, util::bytes_of(archive));
      pending.replace_target();
    });
  });
  return manifest;
}

ExportTarget resolve_export_target(const std::optional<std::filesystem::path>& out,
                                   const std::optional<std::filesystem::path>& cwd) {
  const auto current = [] {
    return util::with_context("resolving current working directory",
                              [] { return std::filesystem::current_path(); });
  };
  ExportTarget target;
  target.project = cwd ? *cwd : current();
  if (out) {
    target.out = *out;
  } else {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    if (error) folder = ".";
    target.out = folder / (archive_project_name(target.project) + "-context.ctx.zip");
  }
  return target;
}

std::string export_summary(const std::filesystem::path& out, const CtxZipManifest& manifest) {
  return fmt::format(
      "wrote {} ({} bytes of bundle.json)\n  sha256:  {}\n  format:  {}\n  source:  {}\n\n"
      "Upload this archive via the chat compose area in the\n"
      "web UI. It will be sealed in-browser under the\n"
      "per-delegation session key before transit.\n",
      out.string(), manifest.size_bytes, manifest.bundle_sha256, manifest.format_version,
      manifest.source);
}

}  // namespace zembric::context
