#pragma once
// The device-grant endpoints of the service on a ServiceStandin: the
// authorisation request, the token poll answering from a script, and the
// revocation. Handlers run on the stand-in's threads; every accessor here is
// thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/service_standin.hpp"

namespace zembric::test {

class DeviceGrantStandin {
 public:
  // Registers the three endpoints on `service`, which must outlive this.
  explicit DeviceGrantStandin(ServiceStandin& service);

  // The authorisation answer (JSON text or any other response).
  void set_authorize_answer(StandinResponse answer);
  // A complete authorisation answer with these figures.
  static std::string authorize_body(std::uint64_t interval, std::uint64_t expires_in);

  // Answers of the next polls, in order: "pending", "slow_down", "denied",
  // "expired", "success" (tokens "access-login" / "refresh-login", one hour)
  // or a response of its own. Once the script is used up, polls are
  // answered "pending".
  void script(std::vector<StandinResponse> answers);
  static StandinResponse pending();
  static StandinResponse slow_down();
  static StandinResponse success();
  // A success with these tokens (one hour), as a login of its own.
  static StandinResponse success(const std::string& access, const std::string& refresh);
  static StandinResponse oauth_error(int status, std::string error);

  // Told the tokens of every successful poll answer, so the rest of the
  // service (refresh, relay) knows them as one token family.
  void on_tokens_issued(std::function<void(std::string access, std::string refresh)> issued);

  // The revocation's answer (200 unless set).
  void set_revoke_answer(StandinResponse answer);

  // Bodies received, in order.
  std::vector<std::string> authorize_bodies() const;
  std::vector<std::string> poll_bodies() const;
  std::vector<std::string> revoke_bodies() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
