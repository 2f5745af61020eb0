#pragma once
// The donor set-up check before a donor daemon serves anything: nothing to do
// when config.toml exists (a warning when no model tool is installed); a
// default configuration written without questions when a model tool is
// installed or standard input is not a console; otherwise a five-step
// dialogue on the console (provider, model, tool check, concurrency, weekly
// budget) that writes config.toml. The answers change the daemon's working
// configuration in place. Console text goes to standard output; an answer
// that cannot be used takes the default shown, nothing is asked twice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "core/daemon_config.hpp"

namespace zembric::donor {

struct ModelEntry {
  std::string id{};
  std::string display_name{};
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// How the set-up reaches the console, the tools and the service; tests swap
// these.
struct SetupSeams {
  // Prints and flushes.
  std::function<void(std::string_view)> write{};
  // The next line of standard input as read; empty at its end. Throws on a
  // read error.
  std::function<async::Task<std::string>()> read_line{};
  std::function<bool()> stdin_is_terminal{};
  std::function<std::vector<std::string>()> detect_installed_tools{};
  std::function<std::optional<std::filesystem::path>(std::string_view)> locate_tool{};
  // The public catalogue as (id, name) for one provider filter; none when it
  // cannot be had.
  std::function<async::Task<std::optional<std::vector<ModelEntry>>>(std::string api_base,
                                                                    std::string provider)>
      public_models{};
  std::function<std::optional<std::string>()> path_variable{};
};

// Standard streams, the real tool lookup and GET {api}/public/models.
SetupSeams default_setup_seams();

async::Task<void> run_donor_setup_wizard(core::DaemonConfig& config,
                                         SetupSeams seams = default_setup_seams());

// Step answers, as the dialogue reads them (already trimmed).
std::string wizard_model_choice(std::string_view answer, const std::vector<ModelEntry>& models,
                                std::string_view provider_default);
std::uint8_t wizard_concurrency(std::string_view answer);
std::optional<std::uint64_t> wizard_budget(std::string_view answer);

// The built-in list of a provider ("Claude" or "Gemini").
std::vector<ModelEntry> builtin_models(bool gemini);

// The entries of a JSON public catalogue whose provider matches `filter`
// ignoring ASCII case; throws on a body that is not a list of models.
std::vector<ModelEntry> public_models_from_json(std::string_view body, std::string_view filter);

}  // namespace zembric::donor
