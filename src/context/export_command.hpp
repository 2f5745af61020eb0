#pragma once
// `context export`: builds the project's bundle (without probing its MCP
// servers) and writes it as a context archive for upload.

#include <filesystem>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "context/context_archive.hpp"
#include "context/project_bundle.hpp"

namespace zembric::context {

struct ExportArgs {
  std::filesystem::path project;
  std::optional<std::string> session_id;
  std::string version;
  std::filesystem::path out;
};

async::Task<CtxZipManifest> export_context_bundle_zip(ExportArgs args, ProjectBundleSource source);

// Prints the summary on standard output. Errors carry "exporting context
// bundle" (or "resolving current working directory").
async::Task<void> run_context_export(std::optional<std::filesystem::path> out,
                                     std::optional<std::filesystem::path> cwd,
                                     std::optional<std::string> session_id,
                                     ProjectBundleSource source);

}  // namespace zembric::context
