// What the person's answer to "The agent wants to use <tool> (via <server>)"
// admits: calls of that tool of that server, once or for the rest of the
// delegation, and never another tool of the same server.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "user/delegation_store.hpp"
#include "user/delegation_tool_tables.hpp"

namespace zembric::user {
namespace {

using protocol::PermissionDecision;

// One recorded answer of the person; a case may list several for the same tool, and each is stored
// by its own record_grant call.
struct Grant {
  std::string server;
  std::string tool;
  PermissionDecision decision;
};

// One take_grant call and the answer it must give. A false means no recorded grant covers the
// call, so the tool would still have to be asked for.
struct Call {
  std::string server;
  std::string tool;
  bool admitted;
};

// Each grant of a case is recorded before its first call is made, so a case cannot describe an
// answer that arrives between two calls.
struct GrantCase {
  std::string name;
  std::vector<Grant> grants;
  std::vector<Call> calls;  // in order; each admitted call uses up a once-grant
};

// Server and tool must both match exactly, and the kind of answer decides how often. Two
// once-answers are counted, not merged: three calls then give true, true, false, while one session
// answer gives true three times. A refused call uses nothing up, so the right tool is still
// admitted after a wrong one.
TEST(DelegationGrants, AGrantAdmitsOnlyTheToolThePersonWasShown) {
  const std::vector<GrantCase> cases = {
      {"once admits one call of the tool shown",
       {{"demo", "read_readme", PermissionDecision::allow_once}},
       {{"demo", "read_readme", true}, {"demo", "read_readme", false}}},
      {"once leaves another tool of the same server to be asked",
       {{"demo", "read_readme", PermissionDecision::allow_once}},
       {{"demo", "drop_everything", false}, {"demo", "read_readme", true}}},
      {"once names the tool byte for byte",
       {{"demo", "read_readme", PermissionDecision::allow_once}},
       {{"demo", "Read_readme", false}, {"demo", "read_readme ", false}, {"demo", "", false}}},
      {"two once-answers admit two calls",
       {{"demo", "read_readme", PermissionDecision::allow_once},
        {"demo", "read_readme", PermissionDecision::allow_once}},
       {{"demo", "read_readme", true},
        {"demo", "read_readme", true},
        {"demo", "read_readme", false}}},
      {"session admits every call of the tool shown",
       {{"demo", "read_readme", PermissionDecision::allow_for_session}},
       {{"demo", "read_readme", true},
        {"demo", "read_readme", true},
        {"demo", "read_readme", true}}},
      {"session leaves another tool of the same server to be asked",
       {{"demo", "read_readme", PermissionDecision::allow_for_session}},
       {{"demo", "drop_everything", false}, {"demo", "read_readme", true}}},
      {"a grant of one server admits no same-named tool of another",
       {{"demo", "read_readme", PermissionDecision::allow_for_session}},
       {{"other", "read_readme", false}}},
      {"denials admit nothing",
       {{"demo", "read_readme", PermissionDecision::deny_once},
        {"demo", "read_readme", PermissionDecision::deny_forever}},
       {{"demo", "read_readme", false}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Built anew for each case, since an unused once-grant or a session grant would otherwise
    // admit calls of the next case.
    DelegationStore store;
    DelegationToolTables tables(store);
    const auto id = util::Uuid::v4();
    for (const auto& grant : test_case.grants) {
      tables.record_grant(id, grant.server, grant.tool, grant.decision);
    }
    // The order matters, because an admitted call changes what the next one finds. EXPECT_EQ lets
    // the rest of the sequence run after a mismatch.
    for (const auto& call : test_case.calls) {
      EXPECT_EQ(tables.take_grant(id, call.server, call.tool), call.admitted)
          << call.server << " " << call.tool;
    }
    // Grants belong to their delegation.
    EXPECT_FALSE(tables.take_grant(util::Uuid::v4(), "demo", "read_readme"));
  }
}

}  // namespace
}  // namespace zembric::user
