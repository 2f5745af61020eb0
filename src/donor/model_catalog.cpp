#include "donor/model_catalog.hpp"

#include "account/service_session.hpp"
#include "http/decode.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "util/error.hpp"

namespace zembric::donor {

async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string api_base,
                                                          std::string access_token) {
  const account::ServiceSession session(api_base, account::fixed_token(std::move(access_token)));
  const auto models = co_await session.get<std::vector<ApiModel>>(
      "/api/models", http::CallTexts::for_call(http::Method::get, "/api/models"));
  std::vector<client::CapEntry> capacity;
  try {
    const auto response = co_await session.send(http::Request{.path = "/api/network/capacity"});
    if (response.ok()) capacity = json::read_text<client::CapacityResp>(response.body).providers;
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Best effort: without counts every model shows no donors online.
  }
  co_return client::rank_models_by_availability(models, capacity);
}

async::Task<void> publish_served_models(std::string api_base, std::string access_token,
                                        std::string body) {
  const account::ServiceSession session(api_base, account::fixed_token(std::move(access_token)));
  http::Response response;
  try {
    response = co_await session.send(http::Request{
        .method = http::Method::put, .path = "/api/donor/models", .json_body = std::move(body)});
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
