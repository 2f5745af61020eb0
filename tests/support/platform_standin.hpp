#pragma once
// The community and task-list endpoints of the service on a ServiceStandin:
// the observatory, the Quorbin forum, the feed, consulting, knowledge bases
// and the list of the user's delegations. Lists answer a fixed page; the
// other endpoints answer with an "echo" of what they received (method, path,
// query and the JSON body), so a test sees in the answer what the service
// would have acted on. Register after AccountStandin; a test that needs
// another answer registers its own handler afterwards.

#include <string>

#include "support/service_standin.hpp"

namespace zembric::test {

class PlatformStandin {
 public:
  // Registers the endpoints on `service`, which must outlive this.
  explicit PlatformStandin(ServiceStandin& service);

  // The body of GET /delegations (JSON text).
  void set_delegations(std::string json);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
