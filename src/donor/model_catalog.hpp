#pragma once
// The service's model catalog as the donor start uses it: the catalog
// entries ranked and labelled as the client ranks them, but read with the
// donor run's own token (which may be the static one), and the publication
// of the models the donor serves.

#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "client/model_catalog.hpp"

namespace zembric::donor {

using client::ApiModel;
using client::ModelChoice;

// GET {api}/api/models (errors "GET /api/models request failed", "… rejected",
// "… returned malformed JSON") and, best effort, GET {api}/api/network/capacity.
async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string api_base,
                                                          std::string access_token);

// PUT {api}/api/donor/models with a body of client::build_served_models_body.
// Errors: "PUT /api/donor/models request failed", "PUT /api/donor/models
// rejected".
async::Task<void> publish_served_models(std::string api_base, std::string access_token,
                                        std::string body);

}  // namespace zembric::donor
