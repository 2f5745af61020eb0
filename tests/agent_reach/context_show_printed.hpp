#pragma once
// What `context show` prints for a project, its servers probed within the
// bounds a chat there has: where a panel line tells why a server did not
// start or lists no tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent_reach/server_probe.hpp"
#include "async/runtime.hpp"
#include "context/context_show_command.hpp"
#include "context/project_bundle.hpp"

namespace zembric::agent_reach::test_grants {

inline std::string context_show_printed(const std::filesystem::path& project) {
  testing::internal::CaptureStdout();
  async::Runtime runtime;
  runtime.block_on([&] {
    return context::run_context_show(
        project, std::nullopt, false,
        context::default_project_bundle_source(server_probes(nullptr)));
  });
  return testing::internal::GetCapturedStdout();
}

}  // namespace zembric::agent_reach::test_grants
