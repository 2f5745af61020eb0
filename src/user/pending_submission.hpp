#pragma once
// What a submitted delegation's task envelope is made of, kept from the
// submission until the session key exists. Whichever side completes second
// (the submission or the donor's handshake reply) takes it out and posts the
// envelope; taking it is the one way to own that step.

#include <filesystem>
#include <optional>
#include <string>

namespace zembric::user {

struct PendingSubmission {
  std::string prompt{};
  std::optional<std::filesystem::path> cwd{};  // the client's working folder
  std::optional<std::string> session_id{};     // the client's session (chat or agent log)
};

}  // namespace zembric::user
