#pragma once
// The service calls of the platform MCP server's tools: the session they go
// through (its access token with texts written for the MCP host's user), one
// GET and one POST answering a JSON value, and the answer check they share.

#include <nlohmann/json.hpp>
#include <string>

#include "account/service_session.hpp"
#include "async/runtime.hpp"

namespace zembric::platform_mcp {

// A valid access token, or an error the host's user can act on.
async::Task<std::string> mcp_server_access_token(std::string api_base,
                                                 account::TokenAccess access = {});

// A session on `api_base` whose token comes from mcp_server_access_token.
account::ServiceSession mcp_server_session(std::string_view api_base,
                                           account::TokenAccess access = {},
                                           http::ClientOptions client = {});

async::Task<nlohmann::json> api_get_json(const account::ServiceSession& session, std::string path);
async::Task<nlohmann::json> api_post_json(const account::ServiceSession& session, std::string path,
                                          nlohmann::json body);

// A 2xx answer as JSON (an empty body as an empty object); anything else an
// error with the status and the body text.
nlohmann::json check_api_response(const http::Response& response);

// The texts of an MCP tools/call result joined by line feeds, or the whole
// value as compact JSON when it holds no text.
std::string mcp_result_text(const nlohmann::json& result);
std::vector<std::string> collect_text_content(const nlohmann::json& content);

}  // namespace zembric::platform_mcp
