/*
 * Settles the list in stages: it works out which catalog models have an installed tool, chooses
 * one source list, filters that list against those models and stores the result in the
 * configuration. The interactive path detects the tools and fetches the catalog again for itself,
 * and publishes its choice before the shared filter runs. Failed catalog, picker and publish calls
 * are captured and turned into warnings, so a later stage works with whatever is known.
 */
#include "donor/served_models.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "account/model_clis.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "async/outcome.hpp"
#include "donor/first_run.hpp"
#include "donor/log_target.hpp"
#include "log/log.hpp"
#include "platform/multi_select.hpp"
#include "util/error.hpp"

namespace zembric::donor {
namespace {

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. Text of
// nothing but white space returns early, which keeps npos out of that sum.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Matches the model_family of each id against the installed tools, so both must use the same
// names. The result keeps the catalog's order, which the picker and the served list then follow.
std::vector<ModelChoice> installed_entries(const std::vector<ModelChoice>& catalog,
                                           const std::vector<std::string>& installed) {
  std::vector<ModelChoice> kept;
  for (const auto& entry : catalog) {
    if (contains(installed, model_family(entry.id))) kept.push_back(entry);
  }
  return kept;
}

void warn_selection_failed(const std::exception_ptr& error) {
  ZLOG_WARN(kDonorLogTarget, "interactive model selection failed — using configured models",
            {"error", util::outermost_message(error)});
}

// Every early exit returns the configured models; the picked ids are returned only once they have
// been published.
async::Task<std::vector<std::string>> interactive_selection(const core::DaemonConfig& config,
                                                            const ServedModelInputs& inputs,
                                                            const ServedModelSeams& seams) {
  const auto configured = core::donor_model_list(config);
  const auto installed = seams.detect_installed_tools();
  if (installed.empty()) {
    ZLOG_WARN(kDonorLogTarget, "no model CLIs found on PATH — cannot select models to serve");
    co_return configured;
  }
  auto catalog = co_await async::capture(async::with_context(
      "fetching model catalog", seams.fetch_catalog(inputs.api_base, inputs.access_token)));
  if (!catalog) {
    warn_selection_failed(catalog.error());
    co_return configured;
  }
  const auto entries = installed_entries(*catalog, installed);
  if (entries.empty()) {
    ZLOG_WARN(kDonorLogTarget,
              "none of the catalog models match your installed CLIs — nothing to select",
              {"installed", joined(installed)});
    co_return configured;
  }
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.label);
  auto picked = co_await async::capture(
      async::run_blocking([pick = seams.pick, labels] { return pick(labels); }));
  if (!picked) {
    warn_selection_failed(picked.error());
    co_return configured;
  }
  // The picker answers with labels while the served list holds ids, so this maps them back through
  // the entries. The ids come out in catalog order, and entries that share a label are chosen
  // together.
  std::vector<std::string> chosen;
  for (const auto& entry : entries) {
    if (contains(*picked, entry.label)) chosen.push_back(entry.id);
  }
  // Confirming with nothing selected counts as no choice, and nothing is published.
  if (chosen.empty()) co_return configured;
  auto published = co_await async::capture(
      seams.publish(inputs.api_base, inputs.access_token,
                    client::build_served_models_body(chosen, config.max_concurrent_tasks).dump()));
  // A choice the service did not accept is not served either.
  if (!published) {
    warn_selection_failed(published.error());
    co_return configured;
  }
  ZLOG_INFO(kDonorLogTarget, "served models written to backend",
            {"count", static_cast<std::uint64_t>(chosen.size())});
  co_return chosen;
}

}  // namespace

ServedModelSeams default_served_model_seams() {
  ServedModelSeams seams;
  seams.detect_installed_tools = [] { return account::detect_installed_model_clis(); };
  seams.fetch_catalog = fetch_model_catalog;
  seams.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  seams.pick = [](std::vector<std::string> labels) {
    const auto chosen = platform::run_multi_select(
        platform::MultiSelect{.title = "Select the models to serve",
                              .help = "space to toggle, enter to confirm, esc to cancel",
                              .items = labels});
    // Turns a cancelled picker into an exception, which the capture around the call treats like a
    // terminal failure: a warning, then the configured models.
    if (!chosen) throw util::Error("model selection cancelled");
    std::vector<std::string> picked;
    // The indexes refer to the items as passed in, so labels must keep the same order until here.
    for (auto index : *chosen) picked.push_back(labels[index]);
    return picked;
  };
  seams.publish = publish_served_models;
  return seams;
}

// The configuration is held by reference across waits, so it must outlive the task; the inputs and
// seams are owned by it.
async::Task<std::vector<std::string>> settle_served_models(core::DaemonConfig& config,
                                                           ServedModelInputs inputs,
                                                           ServedModelSeams seams) {
  std::vector<std::string> server_list;
  if (inputs.snapshot && inputs.snapshot->servedModels) {
    for (const auto& name : *inputs.snapshot->servedModels) {
      // Trimming only serves the test for blank names; the name is stored as received. A list of
      // nothing but blanks counts as no list, and the next source is used.
      if (!trimmed(name).empty()) server_list.push_back(name);
    }
  }

  const auto installed = seams.detect_installed_tools();
  // Has three states. None means the catalog is unknown and the filter is skipped; empty means
  // nothing can be served, so the filter removes everything; otherwise it holds the permitted ids.
  // With no tool installed it is set to empty without fetching the catalog.
  std::optional<std::vector<std::string>> enabled;
  if (installed.empty()) {
    enabled.emplace();
  } else {
    auto catalog = co_await async::capture(
        async::with_context("fetching enabled model catalog",
                            seams.fetch_catalog(inputs.api_base, inputs.access_token)));
    if (!catalog) {
      ZLOG_WARN(kDonorLogTarget, "could not fetch the enabled catalog — skipping model validation",
                {"error", util::outermost_message(catalog.error())});
    } else {
      enabled.emplace();
      for (const auto& entry : installed_entries(*catalog, installed)) enabled->push_back(entry.id);
    }
  }

  const auto configured = core::donor_model_list(config);
  std::vector<std::string> served;
  // The order of the branches is the order of precedence. A request for the picker without a
  // terminal falls back to the configured models even when the service has a list, and the
  // service's list wins over a model given on the command line.
  if (inputs.pick_model && !seams.stdin_is_terminal()) {
    ZLOG_WARN(kDonorLogTarget,
              "--pick-model needs an interactive terminal — using configured models");
    served = configured;
  } else if (inputs.pick_model) {
    served = co_await interactive_selection(config, inputs, seams);
  } else if (!server_list.empty()) {
    served = server_list;
  } else if (inputs.model_given) {
    served = configured;
  } else if (enabled) {
    // Reached when nobody has named a model: all enabled models are served, or none when no tool
    // is installed.
    served = *enabled;
  } else {
    served = configured;
  }

  if (enabled) {
    const auto before = served.size();
    // With A, B and C enabled, a list of A, B and X loses X and logs one dropped. A list of X
    // alone becomes empty, and the step below then serves A, B and C.
    std::erase_if(served, [&](const std::string& id) { return !contains(*enabled, id); });
    if (served.size() != before) {
      ZLOG_WARN(kDonorLogTarget,
                "dropped served models not in the enabled catalog or without an installed CLI",
                {"dropped", static_cast<std::uint64_t>(before - served.size())});
    }
    if (served.empty() && !enabled->empty()) {
      ZLOG_INFO(kDonorLogTarget, "auto-serving all enabled models with an installed CLI",
                {"models", joined(*enabled)});
      served = *enabled;
    }
  }

  // An empty result leaves the earlier donor_models in place, so only the returned list tells the
  // caller that nothing is served.
  if (!served.empty()) {
    ZLOG_INFO(kDonorLogTarget, "donor serving models", {"models", joined(served)});
    config.donor_models = served;
  }
  co_return served;
}

}  // namespace zembric::donor
