/*
 * Settles which model a donor without a configuration will run, judging by the model tools found
 * installed, and writes the result out; the choice is made in the caller's own config first, so
 * the file and the running daemon hold the same model.
 */
#include "donor/first_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "donor/config_file.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"

namespace zembric::donor {

std::string model_family(std::string_view model_id) {
  return model_id.starts_with("gemini") ? "gemini" : "claude";
}

void choose_first_run_model(core::DaemonConfig& config, const std::vector<std::string>& installed) {
  if (installed.empty()) return;
  const auto has = [&](std::string_view tool) {
    return std::find(installed.begin(), installed.end(), tool) != installed.end();
  };
  if (has(model_family(config.donor_model))) return;
  // A "claude-…" model with only "gemini" installed ends up here and is replaced; with both tools
  // installed the check above has already kept it.
  if (has("gemini")) config.donor_model = "gemini-2.5-flash";
}

void write_first_run_donor_config(core::DaemonConfig& config, const std::filesystem::path& path,
                                  const std::vector<std::string>& installed) {
  // Must come before the write, or the file would name the model as it was before the choice.
  choose_first_run_model(config, installed);
  write_donor_config_file(config, path);
  ZLOG_INFO(kSetupLogTarget,
            "first run: wrote default donor config (no setup prompts). Choose which models to "
            "serve on the web; the daemon serves those whose CLI is installed.",
            {"path", path.string()}, {"installed", fmt::format("{}", fmt::join(installed, ","))});
}

}  // namespace zembric::donor
