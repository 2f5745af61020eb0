#include "context/context_sync.hpp"

#include <nlohmann/json.hpp>

#include "account/service_session.hpp"
#include "util/error.hpp"

namespace zembric::context {

namespace {

void require_success(const http::Response& response, std::string_view what) {
  if (!response.ok()) throw util::Error(std::string(what) + ": HTTP " + response.status_text());
}

}  // namespace

std::string catalog_push_body(const std::vector<LocalCatalogItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(catalog_item_to_json(item));
  return nlohmann::json{{"items", std::move(list)}}.dump();
}

std::string allowlist_push_body(const UserAllowlist& allowlist) {
  return nlohmann::json{{"readPaths", allowlist.read_paths},
                        {"editPaths", allowlist.edit_paths},
                        {"bashPatterns", allowlist.bash_patterns}}
      .dump();
}

async::Task<std::size_t> push_context_catalog(std::string base_url, SyncAccess access) {
  const std::vector<LocalCatalogItem> items = collect_local_catalog();
  const auto session =
      account::stored_login_session(base_url, std::move(access.token), access.client);
  const http::Response response =
      co_await session.send(http::Request{.method = http::Method::put,
                                          .path = "/api/context/catalog",
                                          .json_body = catalog_push_body(items)},
                            "pushing context catalog");
  require_success(response, "catalog push failed");
  co_return items.size();
}

async::Task<ContextSettings> fetch_context_settings(std::string base_url, SyncAccess access) {
  const auto session =
      account::stored_login_session(base_url, std::move(access.token), access.client);
  const http::Response response = co_await session.send(
      http::Request{.method = http::Method::get, .path = "/api/context/settings"},
      "fetching context settings");
  require_success(response, "settings fetch failed");
  co_return util::with_context("decoding context settings",
                               [&] { return read_context_settings_text(response.body); });
}

async::Task<void> push_allowlist(std::string base_url, SyncAccess access) {
  const UserAllowlist allowlist = load_user_allowlist();
  const auto session =
      account::stored_login_session(base_url, std::move(access.token), access.client);
  const http::Response response =
      co_await session.send(http::Request{.method = http::Method::put,
                                          .path = "/api/context/allowlist",
                                          .json_body = allowlist_push_body(allowlist)},
                            "pushing allowlist");
  require_success(response, "allowlist push failed");
}

}  // namespace zembric::context
