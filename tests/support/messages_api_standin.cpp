#include "support/messages_api_standin.hpp"

#include <fstream>
#include <stdexcept>

namespace zembric::test {

MessagesApiStandin::MessagesApiStandin() {
  const auto port_file = folder_.path() / "port";
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{
          "/usr/bin/python3",
          std::string(ZEMBRIC_SOURCE_DIR) + "/tests/support/messages_api_standin.py", "--port-file",
          port_file.string(), "--log", (folder_.path() / "requests.jsonl").string()},
      std::map<std::string, std::optional<std::string>>{},
      (folder_.path() / "output.txt").string());
  if (!wait_until([&] { return std::filesystem::exists(port_file); })) {
    throw std::runtime_error("the Messages API stand-in did not start");
  }
  base_url_ = "http://127.0.0.1:" + read_file(port_file);
}

std::vector<nlohmann::json> MessagesApiStandin::requests() const {
  std::vector<nlohmann::json> found;
  std::ifstream in(folder_.path() / "requests.jsonl");
  for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
  return found;
}

std::filesystem::path claude_peer_bin_dir() {
  return std::filesystem::path(ZEMBRIC_SOURCE_DIR) / "tests/peers/node_modules/.bin";
}

}  // namespace zembric::test
