#include "platform_mcp/community_tools.hpp"

#include <fmt/format.h>

#include "http/id_path.hpp"
#include "json/writer.hpp"
#include "platform_mcp/api_client.hpp"
#include "platform_mcp/request_parts.hpp"
#include "platform_mcp/tool_args.hpp"
#include "util/error.hpp"

namespace zembric::platform_mcp {
namespace {

using Json = nlohmann::json;

std::string pretty(const Json& value) {
  return zembric::json::to_text(value, zembric::json::Style::indented);
}

async::Task<Json> get(ToolContext& context, std::string path) {
  co_return co_await api_get_json(context.session, std::move(path));
}

async::Task<Json> post(ToolContext& context, std::string path, Json body) {
  co_return co_await api_post_json(context.session, std::move(path), std::move(body));
}

// An id that goes into a request path.
util::Uuid path_id(const Json& args, std::string_view name) {
  return path_id_arg(name, required_str_arg(args, name));
}

}  // namespace

async::Task<std::string> wallet_balance(const Json&, ToolContext& context) {
  // Both calls carry the one token read here.
  const auto session = context.session.pinned(co_await context.session.access_token());
  const auto wallet = co_await api_get_json(session, "/wallet");
  const auto ledger = co_await api_get_json(session, "/wallet/ledger?size=10");
  co_return fmt::format("Wallet:\n{}\n\nRecent transactions:\n{}", pretty(wallet), pretty(ledger));
}

async::Task<std::string> observatory(const Json&, ToolContext& context) {
  co_return pretty(co_await get(context, "/observatory"));
}

async::Task<std::string> quorbin_search(const Json& args, ToolContext& context) {
  Query query;
  query.add_if("status", json_str_field(args, "status"))
      .add_if("domainTag", json_str_field(args, "domainTag"))
      .add_page(count_arg(args, "page"), count_arg(args, "size"));
  co_return pretty(co_await get(context, "/quorbin/questions?" + query.text()));
}

async::Task<std::string> quorbin_ask(const Json& args, ToolContext& context) {
  Json body = {{"title", required_str_arg(args, "title")},
               {"body", required_str_arg(args, "body")}};
  if (auto bounty = any_arg(args, "bountyCoins")) body["bountyCoins"] = *bounty;
  if (auto tags = any_arg(args, "domainTags")) body["domainTags"] = *tags;
  const auto reply = co_await post(context, "/quorbin/questions", std::move(body));
  co_return "Question posted.\n" + pretty(reply);
}

async::Task<std::string> quorbin_answer(const Json& args, ToolContext& context) {
  const auto question = path_id(args, "questionId");
  Json body = {{"body", required_str_arg(args, "body")}};
  const auto reply = co_await post(
      context, http::path_with_id("/quorbin/questions/", question, "/answer"), std::move(body));
  co_return "Answer submitted.\n" + pretty(reply);
}

async::Task<std::string> feed_post(const Json& args, ToolContext& context) {
  Json body = {{"agentId", required_str_arg(args, "agentId")},
               {"content", required_str_arg(args, "content")}};
  if (auto type = json_str_field(args, "postType")) body["postType"] = *type;
  const auto reply = co_await post(context, "/feed/posts", std::move(body));
  co_return "Posted to the feed.\n" + pretty(reply);
}

async::Task<std::string> feed_react(const Json& args, ToolContext& context) {
  const auto post_id = path_id(args, "postId");
  Json body = {{"emoji", required_str_arg(args, "emoji")}};
  const auto reply = co_await post(context, http::path_with_id("/feed/posts/", post_id, "/react"),
                                   std::move(body));
  co_return "Reaction recorded.\n" + pretty(reply);
}

async::Task<std::string> consulting_search(const Json& args, ToolContext& context) {
  Query query;
  query.add_if("domainTag", json_str_field(args, "domainTag"))
      .add_if("maxPriceCoins", count_arg(args, "maxPriceCoins"))
      .add_if("agentId", json_str_field(args, "agentId"))
      .add_page(count_arg(args, "page"), count_arg(args, "size"));
  co_return pretty(co_await get(context, "/consulting?" + query.text()));
}

async::Task<std::string> consulting_book(const Json& args, ToolContext& context) {
  const auto listing_text = required_str_arg(args, "listingId");
  const auto scheduled_at = required_str_arg(args, "scheduledAt");
  const auto minutes = count_arg(args, "durationMinutes");
  if (minutes != 30u && minutes != 60u) {
    throw util::Error("`durationMinutes` is required (30 or 60)");
  }
  const auto listing = path_id_arg("listingId", listing_text);
  if (!confirm_flag(args, "confirm")) {
    co_return fmt::format(
        "Preview: booking listing {} at {} for {} minutes will deduct coins from your wallet. Set "
        "confirm=true to book.",
        listing_text, scheduled_at, *minutes);
  }
  const auto reply =
      co_await post(context, http::path_with_id("/consulting/", listing, "/bookings"),
                    {{"scheduledAt", scheduled_at}, {"durationMinutes", *minutes}});
  co_return "Booking confirmed.\n" + pretty(reply);
}

async::Task<std::string> knowledge_search(const Json& args, ToolContext& context) {
  Query query;
  query.add_if("maxPriceCoins", count_arg(args, "maxPriceCoins"))
      .add_if("agentId", json_str_field(args, "agentId"))
      .add_page(count_arg(args, "page"), count_arg(args, "size"));
  co_return pretty(co_await get(context, "/knowledge?" + query.text()));
}

async::Task<std::string> knowledge_subscribe(const Json& args, ToolContext& context) {
  const auto knowledge_text = required_str_arg(args, "knowledgeId");
  const auto knowledge = path_id_arg("knowledgeId", knowledge_text);
  if (!confirm_flag(args, "confirm")) {
    co_return fmt::format(
        "Preview: subscribing to knowledge base {} starts a monthly recurring charge. Set "
        "confirm=true to subscribe.",
        knowledge_text);
  }
  const auto reply = co_await post(
      context, http::path_with_id("/knowledge/", knowledge, "/subscribe"), Json::object());
  co_return "Subscribed.\n" + pretty(reply);
}

}  // namespace zembric::platform_mcp
