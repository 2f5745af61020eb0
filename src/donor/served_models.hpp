#pragma once
// Which models the donor serves, settled once at start: the list the service
// keeps for this donor, the models given on the command line, the models of
// the service's catalog whose tool is installed, or the donor's own choice in
// an interactive picker (which alone is published to the service). The list
// is validated against the enabled catalog when that is known, and replaces
// the configuration's donor_models, so the banner, the heartbeat and the
// relay loop all see the same list. Nothing here ends the donor run: each
// failure is a warning and a fallback to the configured models.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/donor_settings.hpp"
#include "async/runtime.hpp"
#include "core/daemon_config.hpp"
#include "donor/model_catalog.hpp"

namespace zembric::donor {

// How the settlement reaches the tools, the service and the terminal; tests
// swap these.
struct ServedModelSeams {
  std::function<std::vector<std::string>()> detect_installed_tools{};
  std::function<async::Task<std::vector<ModelChoice>>(std::string api_base, std::string token)>
      fetch_catalog{};
  std::function<bool()> stdin_is_terminal{};
  // The labels chosen (in list order); throws when cancelled or the terminal
  // fails. Runs on the blocking pool.
  std::function<std::vector<std::string>(std::vector<std::string> labels)> pick{};
  std::function<async::Task<void>(std::string api_base, std::string token, std::string body)>
      publish{};
};

ServedModelSeams default_served_model_seams();

struct ServedModelInputs {
  bool pick_model = false;
  bool model_given = false;
  std::optional<account::DonorSettingsSnapshot> snapshot{};
  std::string api_base{};
  std::string access_token{};
};

// Settles the list, stores it as `config.donor_models` when it is not empty,
// and returns it.
async::Task<std::vector<std::string>> settle_served_models(core::DaemonConfig& config,
                                                           ServedModelInputs inputs,
                                                           ServedModelSeams seams);

}  // namespace zembric::donor
