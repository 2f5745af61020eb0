#include "support/device_grant_standin.hpp"

#include <nlohmann/json.hpp>

namespace zembric::test {

struct DeviceGrantStandin::State {
  mutable std::mutex mutex;
  StandinResponse authorize = StandinResponse::json(200, authorize_body(1, 600));
  std::deque<StandinResponse> script;
  StandinResponse revoke = StandinResponse::json(200, "{}");
  std::vector<std::string> authorize_bodies;
  std::vector<std::string> poll_bodies;
  std::vector<std::string> revoke_bodies;
  std::function<void(std::string, std::string)> issued;
};

DeviceGrantStandin::DeviceGrantStandin(ServiceStandin& service)
    : state_(std::make_shared<State>()) {
  auto state = state_;
  service.on("POST", "/oauth/device/authorize", [state](const StandinRequest& request) {
    const std::lock_guard lock(state->mutex);
    state->authorize_bodies.push_back(request.body);
    return state->authorize;
  });
  service.on("POST", "/oauth/device/token", [state](const StandinRequest& request) {
    const std::lock_guard lock(state->mutex);
    state->poll_bodies.push_back(request.body);
    if (state->script.empty()) return pending();
    StandinResponse answer = state->script.front();
    state->script.pop_front();
    if (answer.status == 200 && state->issued) {
      const auto tokens = nlohmann::json::parse(answer.body, nullptr, false);
      if (tokens.is_object()) {
        state->issued(tokens.value("access_token", ""), tokens.value("refresh_token", ""));
      }
    }
    return answer;
  });
  service.on("POST", "/oauth/revoke", [state](const StandinRequest& request) {
    const std::lock_guard lock(state->mutex);
    state->revoke_bodies.push_back(request.body);
    return state->revoke;
  });
}

std::string DeviceGrantStandin::authorize_body(std::uint64_t interval, std::uint64_t expires_in) {
  return nlohmann::json{
      {"device_code", "dev-code-1"},
      {"user_code", "WDJB-MJHT"},
      {"verification_uri", "https://zembric.example/device"},
      {"verification_uri_complete", "https://zembric.example/device?user_code=WDJB-MJHT"},
      {"interval", interval},
      {"expires_in", expires_in}}
      .dump();
}

void DeviceGrantStandin::set_authorize_answer(StandinResponse answer) {
  const std::lock_guard lock(state_->mutex);
  state_->authorize = std::move(answer);
}

void DeviceGrantStandin::script(std::vector<StandinResponse> answers) {
  const std::lock_guard lock(state_->mutex);
  state_->script.assign(answers.begin(), answers.end());
}

StandinResponse DeviceGrantStandin::oauth_error(int status, std::string error) {
  return StandinResponse::json(status, nlohmann::json{{"error", error}}.dump());
}
StandinResponse DeviceGrantStandin::pending() {
  return oauth_error(400, "authorization_pending");
}
StandinResponse DeviceGrantStandin::slow_down() {
  return oauth_error(400, "slow_down");
}
StandinResponse DeviceGrantStandin::success() {
  return success("access-login", "refresh-login");
}

StandinResponse DeviceGrantStandin::success(const std::string& access, const std::string& refresh) {
  return StandinResponse::json(
      200,
      nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}
          .dump());
}

void DeviceGrantStandin::on_tokens_issued(
    std::function<void(std::string access, std::string refresh)> issued) {
  const std::lock_guard lock(state_->mutex);
  state_->issued = std::move(issued);
}

void DeviceGrantStandin::set_revoke_answer(StandinResponse answer) {
  const std::lock_guard lock(state_->mutex);
  state_->revoke = std::move(answer);
}

std::vector<std::string> DeviceGrantStandin::authorize_bodies() const {
  const std::lock_guard lock(state_->mutex);
  return state_->authorize_bodies;
}
std::vector<std::string> DeviceGrantStandin::poll_bodies() const {
  const std::lock_guard lock(state_->mutex);
  return state_->poll_bodies;
}
std::vector<std::string> DeviceGrantStandin::revoke_bodies() const {
  const std::lock_guard lock(state_->mutex);
  return state_->revoke_bodies;
}

}  // namespace zembric::test
