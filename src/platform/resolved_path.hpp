#pragma once
// Where a path leads, as std::filesystem::weakly_canonical says, in a few
// calls: the judges of the agent's reach resolve every path its calls name,
// and realpath reads each name of a path as a link (one call each, most of
// them failing) after weakly_canonical has taken the status of each leading
// part.

#include <filesystem>
#include <system_error>

namespace zembric::platform {

// The same answer and error as std::filesystem::weakly_canonical(path,
// error). An absolute, lexically normal `path` has its longest existing
// leading part opened once, the kernel following every link on the way, and
// named as the kernel names the open file; any other path, or one this way
// cannot tell (no /proc, a name too long, a part that cannot be looked up for
// any reason but its absence), is left to weakly_canonical.
std::filesystem::path weakly_canonical(const std::filesystem::path& path, std::error_code& error);

}  // namespace zembric::platform
