#pragma once
// Tests of the account client: a temporary HOME (so the device key and the
// token file are the test's own), the file backend of the token store (no
// session bus, so no real keychain is ever touched), no proxy, and a local
// service stand-in with the account endpoints.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/account_standin.hpp"
#include "support/error_chain.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::account {

class AccountServiceTest : public test::TempHomeTest {
 protected:
  std::string base_url() const { return service.base_url(); }

 private:
  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};

 protected:
  test::ServiceStandin service;
  test::AccountStandin account{service};
};

using zembric::test::chain_of;

}  // namespace zembric::account
