#include "runner/work_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "log/log.hpp"
#include "runner/log_target.hpp"
#include "util/error.hpp"

namespace zembric::runner {

namespace {

std::mutex g_in_use_mutex;
std::set<std::string> g_in_use;

void check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) util::throw_os_error();
  if (!S_ISDIR(info.st_mode)) throw util::Error(fmt::format("{} is not a folder", folder.string()));
  if (info.st_uid != ::getuid()) {
    throw util::Error(fmt::format("{} belongs to another user", folder.string()));
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) util::throw_os_error();
}

}  // namespace

std::filesystem::path work_folder_parent() {
  return util::with_context("preparing the private task folder", [] {
    const auto parent =
        std::filesystem::temp_directory_path() / fmt::format("zembric-tasks-{}", ::getuid());
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) util::throw_os_error();
    check_private_folder(parent);
    return parent;
  });
}

std::filesystem::path create_work_folder(const util::Uuid& task_id) {
  return util::with_context("creating isolated task work directory", [&] {
    const auto folder = work_folder_parent() / fmt::format("zembric-task-{}", task_id.to_string());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) util::throw_os_error();
    check_private_folder(folder);
    std::scoped_lock lock(g_in_use_mutex);
    g_in_use.insert(folder.filename().string());
    return folder;
  });
}

void remove_work_folder(const std::filesystem::path& folder, const util::Uuid&) {
  std::error_code error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    error.clear();
    std::filesystem::remove_all(folder, error);
    if (!error) break;
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (error) {
    ZLOG_DEBUG(kRunnerLogTarget,
               "task work dir still locked after retries \u2014 leaving for the sweep",
               {"path", folder.string()}, {"error", error.message()});
  }
  std::scoped_lock lock(g_in_use_mutex);
  g_in_use.erase(folder.filename().string());
}

void sweep_work_folders(std::filesystem::file_time_type now, std::chrono::seconds grace) {
  std::filesystem::path parent;
  try {
    parent = work_folder_parent();
  } catch (const std::exception&) {
    return;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const auto name = entry.path().filename().string();
    {
      std::scoped_lock lock(g_in_use_mutex);
      if (g_in_use.contains(name)) continue;
    }
    std::error_code time_error;
    const auto changed = std::filesystem::last_write_time(entry.path(), time_error);
    if (time_error || now - changed < grace) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(entry.path(), remove_error);
  }
}

}  // namespace zembric::runner
