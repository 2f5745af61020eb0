#pragma once
// The task and session the runner's tests run under.

#include "util/uuid.hpp"

namespace zembric::runner {

inline const util::Uuid kTask = util::Uuid::parse("11111111-2222-4333-8444-555555555555");
inline const util::Uuid kSession = util::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

}  // namespace zembric::runner
