#pragma once
// The context endpoints of the service on a ServiceStandin: the catalog and
// allowlist pushes are kept as sent, and the settings are answered with the
// JSON text a test sets, carrying the allowlist last pushed when it has none. Every request needs a
// bearer token.
//
// Handlers run on the stand-in's threads; every accessor here is thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "support/service_standin.hpp"

namespace zembric::test {

class ContextStandin {
 public:
  // Registers the endpoints on `service`, which must outlive this.
  explicit ContextStandin(ServiceStandin& service);
  ~ContextStandin();
  ContextStandin(const ContextStandin&) = delete;
  ContextStandin& operator=(const ContextStandin&) = delete;

  // The body of the last push, as received.
  std::optional<std::string> pushed_catalog() const;
  std::optional<std::string> pushed_allowlist() const;
  // The settings answer (JSON text, sent as it is); "{}" until set.
  void set_settings(std::string json);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zembric::test
