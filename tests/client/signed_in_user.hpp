#pragma once
// The set-up of the tests that run the client as a whole process against the
// real user daemon it starts: a user signed in to the service stand-in (a
// stored login, a wallet, the escrow and key-vault keys) and a donor the test
// plays on the relay.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "core/session_crypto.hpp"
#include "support/full_service_standin.hpp"
#include "support/scripted_donor.hpp"
#include "support/temp_home.hpp"

namespace zembric::client {

// A member of the service stand-in (its wallet, the escrow and key-vault
// keys) whose processes talk to a user daemon of their own; the daemons a
// test's commands started are stopped after it.
class MemberTest : public test::TempHomeTest {
 protected:
  MemberTest();
  ~MemberTest() override;

  std::string socket_path() const;
  // What the user daemons this test started left in their log.
  std::string daemon_log() const;

  test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  test::FullServiceStandin standin_{/*opening_balance=*/5000};
  core::X25519KeyPair escrow_ = core::generate_x25519_key_pair();
  core::X25519KeyPair vault_ = core::generate_x25519_key_pair();
};

// The same member signed in, with a donor the test plays on the relay.
class SignedInUserTest : public MemberTest {
 protected:
  SignedInUserTest();

  // `zembric-daemon --relay-url <the stand-in> <command>`.
  std::vector<std::string> daemon_command(const std::string& command) const;
  // What every process of the user's is given: its profile, its pipe, where
  // the service is and the key the content policy is signed with.
  std::map<std::string, std::string> user_env() const;

  // Runs `body` on the test's runtime while the donor serves on the relay.
  void serve_donor_while(const std::function<async::Task<void>()>& body);
  // The same for a body of blocking calls.
  void with_donor(const std::function<void()>& body);

  test::ScriptedDonor donor_{.relay_url = standin_.service.relay().url("/ws/donor")};
};

}  // namespace zembric::client
