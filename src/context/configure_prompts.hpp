#pragma once
// The pieces of `context configure` that talk to the user: the stance menu,
// the eight include questions and the one-line summary of the filters.

#include <string>
#include <string_view>

#include "context/console_prompt.hpp"
#include "context/context_prefs.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

// Exact, case-sensitive. Throws "invalid stance '{}' — expected auto_approve
// | prompt | strict".
ContextStance parse_stance(std::string_view text);

// The numbered menu; an empty answer or end of input keeps `current`, an
// unknown answer keeps it after a notice.
ContextStance prompt_for_stance(Console& console, ContextStance current);

// One yes/no question per include flag, each showing the size of its part in
// `bundle` (unfiltered) and defaulting to the current value.
ContextFilters prompt_for_filters(Console& console, const ContextFilters& current,
                                  const protocol::ContextBundle& bundle);

// The excluded parts ("no-history, no-hooks"), or "include everything".
std::string describe_filters(const ContextFilters& filters);

}  // namespace zembric::context
