#pragma once
// Starts a child as a spec says and runs it to its end on a loop of its own:
// for tests that check what a child within given bounds can do.

#include "platform/child_process.hpp"

namespace zembric::test {

// Standard input gets nothing; what it prints is kept whole up to the
// default limit.
platform::ChildRun run_child_spec(const platform::ChildSpec& spec);

}  // namespace zembric::test
