#pragma once
// `context catalog`, `context push` and `context pull`: the user-level
// catalog of MCP servers, agents and skills, shown locally, sent to the
// service, and the service's stored settings fetched, kept and shown. They
// print to standard error.

#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "context/context_selections.hpp"
#include "context/context_sync.hpp"
#include "context/local_catalog.hpp"

namespace zembric::context {

// The catalog grouped by kind, or the notice that nothing was found.
std::string format_local_catalog(const std::vector<LocalCatalogItem>& items);

// The pulled catalog with its travel marks and the allowlist's sizes.
std::string format_pulled_settings(const ContextSettings& settings);

// Never fails.
void run_context_catalog();

// Fails with the error of the push, having printed nothing.
async::Task<void> run_context_push(std::string base_url, SyncAccess access = {});

// Fails with the error of the fetch, having printed and saved nothing.
async::Task<void> run_context_pull(std::string base_url, SyncAccess access = {});

}  // namespace zembric::context
