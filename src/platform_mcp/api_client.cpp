#include "platform_mcp/api_client.hpp"

#include <fmt/format.h>

#include "account/auth_error.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace zembric::platform_mcp {
namespace {

async::Task<nlohmann::json> send_json(const account::ServiceSession& session,
                                      http::Request request) {
  auto context = http::send_context(request.method, session.client().url_for(request.path));
  co_return check_api_response(co_await session.send(std::move(request), std::move(context)));
}

}  // namespace

async::Task<std::string> mcp_server_access_token(std::string api_base,
                                                 account::TokenAccess access) {
  std::exception_ptr failure;
  try {
    co_return co_await account::get_access_token(std::move(api_base), std::move(access));
  } catch (...) {
    failure = std::current_exception();
  }
  const auto* auth = account::find_auth_error(failure);
  if (auth != nullptr && auth->kind() == account::AuthErrorKind::NotLoggedIn) {
    throw util::Error("Not logged in. Run `zembric login` once, then retry.");
  }
  if (auth != nullptr && auth->kind() == account::AuthErrorKind::InvalidGrant) {
    throw util::Error("Your Zembric session expired. Run `zembric login` again.");
  }
  std::rethrow_exception(failure);
}

account::ServiceSession mcp_server_session(std::string_view api_base, account::TokenAccess access,
                                           http::ClientOptions client) {
  account::TokenSource tokens{
      .current = [base = std::string(api_base), access = std::move(access)] {
        return mcp_server_access_token(base, access);
      }};
  return account::ServiceSession(api_base, std::move(tokens), {.client = client});
}

async::Task<nlohmann::json> api_get_json(const account::ServiceSession& session, std::string path) {
  co_return co_await send_json(session,
                               http::Request{.method = http::Method::get, .path = std::move(path)});
}

async::Task<nlohmann::json> api_post_json(const account::ServiceSession& session, std::string path,
                                          nlohmann::json body) {
  co_return co_await send_json(session, http::Request{.method = http::Method::post,
                                                      .path = std::move(path),
                                                      .json_body = json::to_text(body)});
}

nlohmann::json check_api_response(const http::Response& response) {
  if (!response.ok()) {
    throw util::Error(fmt::format("Zembric API returned {} \u2014 {}", response.status,
                                  response.body.empty() ? "(no body)" : response.body));
  }
  if (response.body.empty()) return nlohmann::json::object();
  return util::with_context("parsing Zembric API JSON",
                            [&] { return json::read_text<nlohmann::json>(response.body); });
}

std::vector<std::string> collect_text_content(const nlohmann::json& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    if (text != item.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::string mcp_result_text(const nlohmann::json& result) {
  if (result.is_object()) {
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      const auto joined = fmt::format("{}", fmt::join(collect_text_content(*content), "\n"));
      if (!joined.empty()) return joined;
    }
  }
  return json::to_text(result);
}

}  // namespace zembric::platform_mcp
