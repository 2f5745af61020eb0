#include "user/open_chats.hpp"

#include <algorithm>

#include "async/blocking.hpp"
#include "context/state_file.hpp"
#include "core/paths.hpp"
#include "log/log.hpp"
#include "user/log_target.hpp"
#include "util/error.hpp"

namespace zembric::user {
namespace {

OpenChatSessions parse_open_chats(std::string_view text) {
  return context::parse_state_json<OpenChatSessions>(text);
}

std::string write_open_chats(const OpenChatSessions& file) {
  return json::write_text(file);
}

template <class Change>
void change_open_chats(Change change) {
  try {
    context::update_state_file(core::product_file_path(kOpenChatsFileName), kUserLogTarget,
                               OpenChatSessions{}, &parse_open_chats, &write_open_chats,
                               [&](OpenChatSessions& file) { change(file.sessions); });
  } catch (...) {
    ZLOG_WARN(kUserLogTarget, "could not update the record of open chat sessions",
              {"error", util::error_chain_text(std::current_exception())});
  }
}

}  // namespace

OpenChatFile OpenChatFile::in_product_folder() {
  return OpenChatFile(true);
}

async::Task<void> OpenChatFile::add(OpenChatSession session) const {
  if (!kept_) co_return;
  co_await async::run_blocking([session] {
    change_open_chats([&](std::vector<OpenChatSession>& sessions) {
      if (std::ranges::find(sessions, session) == sessions.end()) sessions.push_back(session);
    });
  });
}

async::Task<void> OpenChatFile::remove(util::Uuid chat_session_id) const {
  if (!kept_) co_return;
  co_await async::run_blocking([chat_session_id] {
    change_open_chats([&](std::vector<OpenChatSession>& sessions) {
      std::erase_if(sessions, [&](const OpenChatSession& open) {
        return open.chat_session_id == chat_session_id;
      });
    });
  });
}

async::Task<std::vector<OpenChatSession>> OpenChatFile::load() const {
  if (!kept_) co_return std::vector<OpenChatSession>{};
  co_return co_await async::run_blocking([] {
    try {
      const auto path = core::product_file_path(kOpenChatsFileName);
      const auto lock = core::lock_settings_file(path);
      const auto text = core::read_settings_text(path);
      return text ? parse_open_chats(*text).sessions : std::vector<OpenChatSession>{};
    } catch (...) {
      ZLOG_WARN(kUserLogTarget, "could not read the record of open chat sessions",
                {"error", util::error_chain_text(std::current_exception())});
      return std::vector<OpenChatSession>{};
    }
  });
}

}  // namespace zembric::user
