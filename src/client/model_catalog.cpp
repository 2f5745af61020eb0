#include "client/model_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "account/service_session.hpp"
#include "client/unicode_case.hpp"
#include "json/io.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::client {
namespace {

bool rejected_status(int status) {
  return status >= 400 && status <= 599;
}

std::string online_text(std::uint64_t donors) {
  if (donors == 0) return "no donors online";
  if (donors == 1) return "1 online";
  return fmt::format("{} online", donors);
}

// Unicode scalar values of valid UTF-8 text (invalid bytes were replaced).
std::u32string scalars(std::string_view raw) {
  const std::string text = util::decode_utf8_lossy(raw);
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

async::Task<std::vector<ModelChoice>> fetch_model_catalog(std::string base_url,
                                                          account::TokenAccess tokens) {
  // No time limit of its own beyond the client's default.
  const auto login = account::stored_login_session(base_url, std::move(tokens));
  // Both calls carry the one token read here.
  const auto session = login.pinned(co_await login.access_token());

  const http::Response models_answer =
      co_await session.send(http::Request{.path = "/api/models"}, "GET /api/models request failed");
  if (rejected_status(models_answer.status)) {
    throw util::Error(
        "GET /api/models rejected",
        std::make_exception_ptr(util::Error(fmt::format("HTTP {}", models_answer.status_text()))));
  }
  const auto models = util::with_context("GET /api/models returned malformed JSON", [&] {
    return json::read_text<std::vector<ApiModel>>(models_answer.body);
  });

  std::vector<CapEntry> capacity;
  try {
    const auto answer = co_await session.send(http::Request{.path = "/api/network/capacity"});
    if (!rejected_status(answer.status)) {
      capacity = json::read_text<CapacityResp>(answer.body).providers;
    }
  } catch (const std::exception&) {
    // Best effort: every model then shows no donors online.
  }
  co_return rank_models_by_availability(models, capacity);
}

std::vector<ModelChoice> rank_models_by_availability(const std::vector<ApiModel>& models,
                                                     const std::vector<CapEntry>& capacity) {
  std::map<std::string, std::uint64_t> online;
  for (const auto& entry : capacity) {
    online[entry.model] =
        entry.donorsOnline < 0 ? 0 : static_cast<std::uint64_t>(entry.donorsOnline);
  }
  std::vector<ModelChoice> choices;
  choices.reserve(models.size());
  for (const auto& model : models) {
    const auto found = online.find(model.wireId);
    const std::uint64_t donors = found == online.end() ? 0 : found->second;
    choices.push_back(
        {.id = model.wireId,
         .label = fmt::format("{} ({}, {}) [{}]", model.displayName, unicode_lower(model.provider),
                              online_text(donors), model.wireId),
         .donors_online = donors});
  }
  std::stable_sort(choices.begin(), choices.end(), [](const ModelChoice& a, const ModelChoice& b) {
    if (a.donors_online != b.donors_online) return a.donors_online > b.donors_online;
    return a.id < b.id;
  });
  return choices;
}

std::optional<std::string> suggest_model_name(std::string_view typed,
                                              const std::vector<ModelChoice>& choices) {
  const std::string needle = unicode_lower(util::trim_white_space(typed));
  if (needle.empty()) return std::nullopt;
  for (const auto& choice : choices) {
    const auto id = unicode_lower(choice.id);
    if (id.find(needle) != std::string::npos || needle.find(id) != std::string::npos) {
      return choice.id;
    }
  }
  const auto needle_scalars = scalars(needle);
  const ModelChoice* best = nullptr;
  std::size_t best_distance = 0;
  std::size_t best_id_bytes = 0;
  for (const auto& choice : choices) {
    const auto id = unicode_lower(choice.id);
    const auto distance = edit_distance(needle_scalars, scalars(id));
    if (best == nullptr || distance < best_distance) {
      best = &choice;
      best_distance = distance;
      best_id_bytes = id.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  const std::size_t threshold =
      std::max<std::size_t>(2, std::max(needle.size(), best_id_bytes) / 3);
  if (best_distance <= threshold) return best->id;
  return std::nullopt;
}

std::optional<LabelledModel> find_picked_model(const std::vector<LabelledModel>& pairs,
                                               std::string_view picked) {
  for (const auto& pair : pairs) {
    if (pair.first == picked) return pair;
  }
  return std::nullopt;
}

nlohmann::json build_served_models_body(const std::vector<std::string>& model_ids,
                                        std::uint32_t max_concurrent) {
  const auto clamped = std::clamp<std::uint32_t>(max_concurrent, 1, 50);
  nlohmann::json capabilities = nlohmann::json::array();
  for (const auto& id : model_ids) {
    capabilities.push_back({{"available", true},
                            {"backendKind", "CLI_AGENT"},
                            {"maxConcurrent", clamped},
                            {"model", id}});
  }
  return {{"capabilities", std::move(capabilities)}};
}

}  // namespace zembric::client
