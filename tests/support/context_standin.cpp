#include "support/context_standin.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace zembric::test {

struct ContextStandin::State {
  mutable std::mutex mutex;
  std::optional<std::string> catalog;
  std::optional<std::string> allowlist;
  std::string settings = "{}";
};

ContextStandin::ContextStandin(ServiceStandin& service) : state_(std::make_shared<State>()) {
  const auto unauthorised = StandinResponse::json(401, R"({"error":"unauthorized"})");
  service.on("PUT", "/api/context/catalog", [state = state_, unauthorised](const auto& request) {
    if (!request.has_bearer()) return unauthorised;
    const std::lock_guard lock(state->mutex);
    state->catalog = request.body;
    return StandinResponse::json(200, R"({"ok":true})");
  });
  service.on("PUT", "/api/context/allowlist", [state = state_, unauthorised](const auto& request) {
    if (!request.has_bearer()) return unauthorised;
    const std::lock_guard lock(state->mutex);
    state->allowlist = request.body;
    return StandinResponse::json(200, R"({"ok":true})");
  });
  service.on("GET", "/api/context/settings", [state = state_, unauthorised](const auto& request) {
    if (!request.has_bearer()) return unauthorised;
    const std::lock_guard lock(state->mutex);
    // As the service does, the settings carry back the allowlist last
    // pushed, unless the test set one of its own (or text that is no JSON
    // object, sent as it is).
    if (!state->allowlist) return StandinResponse::json(200, state->settings);
    auto settings = nlohmann::json::parse(state->settings, nullptr, false);
    auto allowlist = nlohmann::json::parse(*state->allowlist, nullptr, false);
    if (!settings.is_object() || settings.contains("allowlist") || allowlist.is_discarded()) {
      return StandinResponse::json(200, state->settings);
    }
    settings["allowlist"] = std::move(allowlist);
    return StandinResponse::json(200, settings.dump());
  });
}

ContextStandin::~ContextStandin() = default;

std::optional<std::string> ContextStandin::pushed_catalog() const {
  const std::lock_guard lock(state_->mutex);
  return state_->catalog;
}

std::optional<std::string> ContextStandin::pushed_allowlist() const {
  const std::lock_guard lock(state_->mutex);
  return state_->allowlist;
}

void ContextStandin::set_settings(std::string json) {
  const std::lock_guard lock(state_->mutex);
  state_->settings = std::move(json);
}

}  // namespace zembric::test
