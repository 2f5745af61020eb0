#pragma once
// The donor's first start without questions: on a machine with no
// config.toml that has a model tool installed (or whose standard input is
// not a console), pick a model whose tool is there and write the
// configuration as the daemon holds it.

#include <filesystem>
#include <string>
#include <vector>

#include "core/daemon_config.hpp"

namespace zembric::donor {

// The model family of a model id: "gemini" for ids beginning "gemini",
// otherwise "claude".
std::string model_family(std::string_view model_id);

// Keeps `donor_model` when nothing is installed or its family's tool is;
// otherwise "gemini-2.5-flash" when the Gemini CLI is installed.
void choose_first_run_model(core::DaemonConfig& config, const std::vector<std::string>& installed);

// choose_first_run_model, then write_donor_config_file, then the log line
// "first run: wrote default donor config …" (path, installed).
void write_first_run_donor_config(core::DaemonConfig& config, const std::filesystem::path& path,
                                  const std::vector<std::string>& installed);

}  // namespace zembric::donor
