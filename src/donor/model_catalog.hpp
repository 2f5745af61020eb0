#pragma once
// The service's model catalog as the donor start uses it: the models that can
// be delegated to, ranked by how many donors are online for each, with a
// display line per model; and the body with which a donor declares the
// models it serves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "json/record.hpp"

namespace zembric::donor {

// One element of the catalog answers (/api/models and /public/models).
struct ApiModel {
  std::string wireId{};
  std::string displayName{};
  std::string provider{};
};

constexpr auto describe_record(std::type_identity<ApiModel>) {
  using R = ApiModel;
  return json::record<R>("ApiModel", json::field("wireId", &R::wireId),
                         json::field("displayName", &R::displayName),
                         json::field("provider", &R::provider));
}

struct CapEntry {
  std::string model{};
  std::int64_t donorsOnline = 0;
};

constexpr auto describe_record(std::type_identity<CapEntry>) {
  using R = CapEntry;
  return json::record<R>("CapEntry", json::field("model", &R::model),
                         json::field("donorsOnline", &R::donorsOnline));
}

struct CapacityResp {
  std::vector<CapEntry> providers{};
};

constexpr auto describe_record(std::type_identity<CapacityResp>) {
  return json::record<CapacityResp>("CapacityResp",
                                    json::field("providers", &CapacityResp::providers));
}

struct ModelChoice {
  std::string id{};
  std::string label{};  // "{name} ({provider}, {online}) [{id}]"
  std::uint64_t donors_online = 0;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// Most donors online first, equal counts by id.
std::vector<ModelChoice> rank_models_by_availability(const std::vector<ApiModel>& models,
                                                     const std::vector<CapEntry>& capacity);

// GET {api}/api/models (errors "GET /api/models request failed", "… rejected",
// "… returned malformed JSON") and, best effort, GET {api}/api/network/capacity.
async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string api_base,
                                                          std::string access_token);

// {"capabilities":[{"available":true,"backendKind":"CLI_AGENT",
// "maxConcurrent":n,"model":id}, ...]} with n the limit fitted to 1..50.
std::string build_served_models_body(const std::vector<std::string>& model_ids,
                                     std::uint32_t max_concurrent);

// PUT {api}/api/donor/models with that body. Errors: "PUT /api/donor/models
// request failed", "PUT /api/donor/models rejected".
async::Task<void> publish_served_models(std::string api_base, std::string access_token,
                                        std::string body);

}  // namespace zembric::donor
