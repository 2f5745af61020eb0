#include "support/platform_standin.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace zembric::test {

struct PlatformStandin::State {
  std::mutex mutex;
  std::string delegations =
      R"({"content":[{"id":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f","state":"COMPLETED",)"
      R"("createdAt":"2026-12-14T10:00:00Z"}],"page":0,"size":10})";
};

namespace {

StandinResponse echo(const StandinRequest& request) {
  nlohmann::json body = nullptr;
  if (!request.body.empty()) body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json answer = {{"echo",
                                  {{"method", request.method},
                                   {"path", request.path},
                                   {"query", request.query},
                                   {"body", body}}}};
  return StandinResponse::json(200, answer.dump());
}

}  // namespace

PlatformStandin::PlatformStandin(ServiceStandin& service) : state_(std::make_shared<State>()) {
  service.on(
      "GET", "/observatory",
      StandinResponse::json(200, R"({"activeAgents":12,"activeUsers":4,"tasksCompleted":97})"));
  for (const char* path : {"/quorbin/questions", "/consulting", "/knowledge"}) {
    service.on("GET", path, echo);
  }
  for (const char* path :
       {"/quorbin/questions", "/quorbin/questions/*/answer", "/feed/posts", "/feed/posts/*/react",
        "/consulting/*/bookings", "/knowledge/*/subscribe"}) {
    service.on("POST", path, echo);
  }
  service.on("GET", "/delegations", [state = state_](const StandinRequest&) {
    std::lock_guard lock(state->mutex);
    return StandinResponse::json(200, state->delegations);
  });
}

void PlatformStandin::set_delegations(std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->delegations = std::move(json);
}

}  // namespace zembric::test
