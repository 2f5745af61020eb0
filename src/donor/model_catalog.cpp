#include "donor/model_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "http/client.hpp"
#include "http/decode.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "platform/unicode_case.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::donor {
namespace {

std::string provider_label(std::string_view provider) {
  return util::with_context("lower-casing the provider's name", [&] {
    return platform::unicode_lower(util::decode_utf8_lossy(provider));
  });
}

std::string online_text(std::uint64_t donors) {
  if (donors == 0) return "no donors online";
  if (donors == 1) return "1 online";
  return fmt::format("{} online", donors);
}

}  // namespace

std::vector<ModelChoice> rank_models_by_availability(const std::vector<ApiModel>& models,
                                                     const std::vector<CapEntry>& capacity) {
  std::map<std::string, std::uint64_t, std::less<>> online;
  for (const auto& entry : capacity) {
    online[entry.model] =
        entry.donorsOnline < 0 ? 0 : static_cast<std::uint64_t>(entry.donorsOnline);
  }
  std::vector<ModelChoice> choices;
  for (const auto& model : models) {
    const auto found = online.find(model.wireId);
    const std::uint64_t donors = found == online.end() ? 0 : found->second;
    choices.push_back(
        {model.wireId,
         fmt::format("{} ({}, {}) [{}]", model.displayName, provider_label(model.provider),
                     online_text(donors), model.wireId),
         donors});
  }
  // Stable: equal counts and ids keep the answer's order.
  std::vector<std::size_t> order(choices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = choices[a];
    const auto& y = choices[b];
    if (x.donors_online != y.donors_online) return x.donors_online > y.donors_online;
    if (x.id != y.id) return x.id < y.id;
    return a < b;
  });
  std::vector<ModelChoice> ranked;
  for (auto index : order) ranked.push_back(std::move(choices[index]));
  return ranked;
}

async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string api_base,
                                                          std::string access_token) {
  const http::RestClient client(api_base);
  const http::CallOptions auth{.bearer_token = access_token};
  const auto models = co_await http::fetch<std::vector<ApiModel>>(
      client, http::Request{.path = "/api/models", .options = auth},
      http::CallTexts::for_call(http::Method::get, "/api/models"));
  std::vector<CapEntry> capacity;
  try {
    const auto response = co_await client.get("/api/network/capacity", auth);
    if (response.ok()) capacity = json::read_text<CapacityResp>(response.body).providers;
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Best effort: without counts every model shows no donors online.
  }
  co_return rank_models_by_availability(models, capacity);
}

std::string build_served_models_body(const std::vector<std::string>& model_ids,
                                     std::uint32_t max_concurrent) {
  const auto limit = std::clamp<std::uint32_t>(max_concurrent, 1, 50);
  std::string body = R"({"capabilities":[)";
  for (std::size_t i = 0; i < model_ids.size(); ++i) {
    if (i > 0) body += ',';
    body += fmt::format(
        R"({{"available":true,"backendKind":"CLI_AGENT","maxConcurrent":{},"model":{}}})", limit,
        json::write_text(model_ids[i]));
  }
  body += "]}";
  return body;
}

async::Task<void> publish_served_models(std::string api_base, std::string access_token,
                                        std::string body) {
  const http::RestClient client(api_base);
  http::Response response;
  try {
    response = co_await client.put("/api/donor/models", std::move(body),
                                   http::CallOptions{.bearer_token = std::move(access_token)});
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
    util::rethrow_with_context("PUT /api/donor/models request failed");
  } catch (const std::exception&) {
    util::rethrow_with_context("PUT /api/donor/models request failed");
  }
  if (!response.ok()) {
    throw util::Error("PUT /api/donor/models rejected",
                      std::make_exception_ptr(http::StatusError(response)));
  }
}

}  // namespace zembric::donor
