#pragma once
// Keeps the service's copy of the user's catalog, travel selections and
// allowlist in step with this machine. Nothing here writes a local file: a
// failed fetch or push leaves every local file as it was, and the callers
// save only a successful fetch.

#include <cstddef>
#include <string>

#include "account/access_token.hpp"
#include "async/runtime.hpp"
#include "context/context_selections.hpp"
#include "context/local_catalog.hpp"
#include "context/user_allowlist.hpp"
#include "http/client.hpp"

namespace zembric::context {

// How a sync call reaches the token store and the service; tests swap these.
struct SyncAccess {
  account::TokenAccess token{};
  http::ClientOptions client{};
};

// {"items":[...]} in the catalog's order, compact, keys in byte order.
std::string catalog_push_body(const std::vector<LocalCatalogItem>& items);
// {"bashPatterns":[...],"editPaths":[...],"readPaths":[...]}.
std::string allowlist_push_body(const UserAllowlist& allowlist);

// PUT /api/context/catalog with the local catalog; the number of items sent.
async::Task<std::size_t> push_context_catalog(std::string base_url, SyncAccess access = {});

// GET /api/context/settings.
async::Task<ContextSettings> fetch_context_settings(std::string base_url, SyncAccess access = {});

// PUT /api/context/allowlist with allowlist.json (empty lists when missing).
async::Task<void> push_allowlist(std::string base_url, SyncAccess access = {});

}  // namespace zembric::context
