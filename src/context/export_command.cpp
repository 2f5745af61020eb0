#include "context/export_command.hpp"

#include <cstdio>

#include "async/blocking.hpp"
#include "async/context.hpp"
#include "core/version.hpp"

namespace zembric::context {

async::Task<CtxZipManifest> export_context_bundle_zip(ExportArgs args, ProjectBundleSource source) {
  auto bundle = co_await source(ProjectBundleRequest{
      args.project, protocol::ClientInfo{"ctx-export", args.version, args.session_id},
      args.session_id, false});
  co_return co_await async::run_blocking(
      [bundle = std::move(bundle), out = args.out, version = args.version] {
        return write_context_archive(bundle, out, version);
      });
}

async::Task<void> run_context_export(std::optional<std::filesystem::path> out,
                                     std::optional<std::filesystem::path> cwd,
                                     std::optional<std::string> session_id,
                                     ProjectBundleSource source) {
  const auto target = resolve_export_target(out, cwd);
  const auto manifest = co_await async::with_context(
      "exporting context bundle",
      export_context_bundle_zip(
          ExportArgs{target.project, session_id, std::string(core::kDaemonVersion), target.out},
          std::move(source)));
  const auto summary = export_summary(target.out, manifest);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zembric::context
