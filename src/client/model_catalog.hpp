#pragma once
// The models that can be delegated to, ranked by how many donors serve each
// right now: read from the service, matched back from a picked label, and
// guessed from a mistyped name. Also the body with which a donor declares the
// models it serves.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "account/access_token.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"

namespace zembric::client {

struct ApiModel {
  std::string wireId;
  std::string displayName;
  std::string provider;
  friend bool operator==(const ApiModel&, const ApiModel&) = default;
};

constexpr auto describe_record(std::type_identity<ApiModel>) {
  using R = ApiModel;
  return json::record<R>("ApiModel", json::field("wireId", &R::wireId),
                         json::field("displayName", &R::displayName),
                         json::field("provider", &R::provider));
}

struct CapEntry {
  std::string model;
  std::int64_t donorsOnline = 0;
  friend bool operator==(const CapEntry&, const CapEntry&) = default;
};

constexpr auto describe_record(std::type_identity<CapEntry>) {
  using R = CapEntry;
  return json::record<R>("CapEntry", json::field("model", &R::model),
                         json::field("donorsOnline", &R::donorsOnline));
}

struct CapacityResp {
  std::vector<CapEntry> providers;
  friend bool operator==(const CapacityResp&, const CapacityResp&) = default;
};

constexpr auto describe_record(std::type_identity<CapacityResp>) {
  using R = CapacityResp;
  return json::record<R>("CapacityResp", json::field("providers", &R::providers));
}

struct ModelChoice {
  std::string id;
  std::string label;  // "{name} ({provider}, {online}) [{id}]"
  std::uint64_t donors_online = 0;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The service's models with their donors online, most served first, equal
// counts by id. Errors: "unable to obtain a fresh access token; run `zembric
// login` first", "GET /api/models request failed", "GET /api/models
// rejected", "GET /api/models returned malformed JSON". The capacity call is
// best effort.
async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string base_url,
                                                          account::TokenAccess tokens = {});

std::vector<ModelChoice> rank_models_by_availability(const std::vector<ApiModel>& models,
                                                     const std::vector<CapEntry>& capacity);

// The nearest catalog id to what the user typed: one that contains it (or
// that it contains), else the closest by edit distance when close enough.
std::optional<std::string> suggest_model_name(std::string_view typed,
                                              const std::vector<ModelChoice>& choices);

using LabelledModel = std::pair<std::string, std::string>;  // label, id

// The first pair whose label equals `picked` byte for byte.
std::optional<LabelledModel> find_picked_model(const std::vector<LabelledModel>& pairs,
                                               std::string_view picked);

// {"capabilities":[{"available":true,"backendKind":"CLI_AGENT",
// "maxConcurrent":n,"model":id},...]} with n clamped to 1..50.
nlohmann::json build_served_models_body(const std::vector<std::string>& model_ids,
                                        std::uint32_t max_concurrent);

}  // namespace zembric::client
