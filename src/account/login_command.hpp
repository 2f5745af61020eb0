#pragma once
// The `login` and `enrol` commands and the welcome banner shown after a
// login. `login` always runs a new device login; only that step can fail it,
// everything after it (token, device key, enrolment, vault offer) is reported
// and passed over. `enrol` makes sure of a login first and fails on any step.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_login.hpp"
#include "async/runtime.hpp"
#include "core/device_key.hpp"
#include "core/user_keys.hpp"
#include "http/client.hpp"

namespace zembric::account {

struct LoginCommandSeams {
  DeviceLoginSeams login{};                      // its print is the command's standard output too
  std::function<void(std::string_view)> warn{};  // standard error when empty
  // Blocking; run on the blocking pool.
  std::function<core::DeviceKeyPair()> load_device_key = core::load_or_create_device_key;
  std::function<std::optional<core::X25519KeyPair>()> load_cached_user_keys = [] {
    return core::load_cached_user_keys();
  };
  // The vault onboarding after a login when no key pair is cached; its
  // failure is reported and passed over. Absent: offer_vault_after_login.
  std::function<async::Task<void>(std::string base_url)> offer_vault{};
  http::ClientOptions enrol_options{};
};

// The welcome panel's lines (painted when standard error is a terminal).
std::vector<std::string> login_welcome_lines();

// "\n", the panel's lines each with "\n", and a final "\n" on `write`
// (standard error when empty).
void print_login_welcome(std::function<void(std::string_view)> write = {});

async::Task<void> run_login(std::string base_url, LoginCommandSeams seams = {});

// Errors: "login required before enrolment", "loading device key pair",
// "device enrolment failed", each over its cause. Prints "Device registered
// (id: {uuid}).\n".
async::Task<void> run_enrol(std::string base_url, LoginCommandSeams seams = {});

}  // namespace zembric::account
