#pragma once
// Task work folders: one per task under a private parent of this user
// ("zembric-tasks-{uid}" in the temporary folder, 0700, owned by the user; a
// parent that is anything else is refused rather than used), so no other
// user can plant or read a task's files. Old folders left by a crashed run
// are swept, sparing those of running tasks and recent ones.

#include <chrono>
#include <filesystem>

#include "util/uuid.hpp"

namespace zembric::runner {

// How long a folder of a task that is not running here is kept.
inline constexpr std::chrono::hours kWorkFolderGrace{2};

// Creates (or checks) the private parent. Throws util::Error when the
// parent cannot be made or is not this user's private folder.
std::filesystem::path work_folder_parent();

// Creates the task's folder (an existing one is reused) and marks it in use.
std::filesystem::path create_work_folder(const util::Uuid& task_id);

// Removes the folder in up to 4 attempts 150 ms apart (blocking), then
// leaves it for the sweep; marks it no longer in use either way.
void remove_work_folder(const std::filesystem::path& folder, const util::Uuid& task_id);

// Removes folders under the parent that are not in use and were last
// changed before `now - grace`.
void sweep_work_folders(std::filesystem::file_time_type now, std::chrono::seconds grace);

}  // namespace zembric::runner
