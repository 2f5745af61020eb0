#include "context/project_bundle.hpp"

#include "util/error.hpp"

namespace zembric::context {

std::filesystem::path command_project_folder(const std::optional<std::filesystem::path>& cwd) {
  if (cwd) return *cwd;
  return util::with_context("resolving current working directory",
                            [] { return std::filesystem::current_path(); });
}

}  // namespace zembric::context
