#pragma once
// The stand-in of the model's Messages API (messages_api_standin.py beside
// this file) running for one test, for the real claude tool to talk to.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/background_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::test {

class MessagesApiStandin {
 public:
  MessagesApiStandin();
  // "http://127.0.0.1:{port}", for ANTHROPIC_BASE_URL.
  std::string base_url() const { return base_url_; }
  // Every request received so far: {"path": ..., "body": ...}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir folder_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string base_url_;
};

// The pinned claude tool installed by scripts/install-peers.sh.
std::filesystem::path claude_peer_bin_dir();

}  // namespace zembric::test
