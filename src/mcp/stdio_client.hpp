#pragma once
// The client side of MCP over a child's standard input and output: the user's
// own MCP servers, started from their configured command, arguments,
// environment and working folder, one JSON-RPC message per line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "mcp/server_start.hpp"
#include "platform/child_bounds.hpp"
#include "platform/child_process.hpp"

namespace zembric::mcp {

// One MCP server of the user's own configuration.
struct LocalMcpServerSpec {
  std::string name;
  std::optional<std::string> command;  // none for a server reached by URL
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};
  // Where it starts, as its definition says; none: where the caller places
  // it (placed_in), else in the root folder.
  std::optional<std::string> folder = std::nullopt;
  // The folder is the one this machine chose, its definition naming none.
  bool placed_here = false;

  friend bool operator==(const LocalMcpServerSpec&, const LocalMcpServerSpec&) = default;
};

// The first spec with a command whose configured name is `name`, byte for
// byte. Never by sanitised name: names that sanitise alike are different
// servers, and only the one the caller resolved may start.
std::optional<LocalMcpServerSpec> find_local_stdio_server(
    const std::vector<LocalMcpServerSpec>& specs, std::string_view name);

// Where the server starts: its folder. Never this process's own folder,
// which may be one the agent writes: a server nobody placed starts in the
// root folder, where nothing it would read from its folder, or from those
// above, can be the agent's.
std::filesystem::path server_working_folder(const LocalMcpServerSpec& spec);

// `server` as it starts: in the folder its definition gives, else in
// `own_folder`, which this machine chose for it (placed_here).
LocalMcpServerSpec placed_in(LocalMcpServerSpec server, const std::filesystem::path& own_folder);

// How the server's process starts: its own program and arguments (no shell
// between: a definition names a program, not a command line), in its folder,
// within `bounds` (its definition's environment on top of theirs), all three
// standard streams piped (standard error for why it fails).
platform::ChildSpec server_child_spec(const LocalMcpServerSpec& spec,
                                      const platform::ChildBounds& bounds);

// Why `server` fails to start where it starts, when its program or an
// argument names a file by a path relative to its folder and no such file
// is there (as when it was added in a project, where the model tool starts
// it, and starts in a folder of this machine's choosing here): "<word> not
// found: the server starts in <folder>; give it a cwd outside the folders
// the agent may edit" (one inside makes it one of the project's commands,
// context::is_project_server). Empty otherwise.
// Reads the file system.
std::string start_failure_note(const LocalMcpServerSpec& server);

struct McpClientTiming {
  // How long one reply line may take.
  std::chrono::milliseconds line_wait{30000};
  // How long one tool call may take in all, a server start included.
  std::chrono::milliseconds call_deadline{120000};
};

class McpStdioSession {
 public:
  // Starts the server as server_child_spec says and performs the handshake.
  // What `bounds` hold (a folder of its own) lives as long as the session.
  // A server that cannot be started, or ends, stops answering or runs out
  // of time before it answers initialize, fails with ServerStartError and
  // why: start_failure_note when it can tell, else what the system said of
  // its program, else the server's own last line on its standard error (an
  // ended server's), else how the handshake ended.
  static async::Task<std::unique_ptr<McpStdioSession>> start(
      const LocalMcpServerSpec& spec, McpClientTiming timing,
      std::optional<std::chrono::steady_clock::time_point> deadline, platform::ChildBounds bounds);

  // No reply wait goes past this point (none: only the per-line limit).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  // One message, compact with sorted keys, and a line feed.
  async::Task<void> write_line(const nlohmann::json& message);
  // Sends a request with the next id and returns the reply with that id;
  // other lines (notifications, server requests, logs) are skipped. A failed
  // write fails with its own error, a failed wait under `wait_context`.
  async::Task<nlohmann::json> request(std::string method, nlohmann::json params,
                                      std::string wait_context);

  // False once the server process has ended.
  bool running();
  // What the server last wrote on its standard error, once it has ended
  // (its closed output may come a moment before its end); empty while it
  // runs or when it wrote nothing.
  async::Task<std::string> last_words();
  pid_t pid() const { return child_.pid(); }

  // Ends the server with all it started, without blocking this thread on
  // the end of one that ends by its process group.
  async::Task<void> end();

 private:
  McpStdioSession(platform::ChildProcess child, McpClientTiming timing,
                  platform::ChildBounds bounds, const boost::asio::any_io_executor& executor);
  async::Task<std::optional<std::string>> read_line();
  async::Task<nlohmann::json> wait_reply(std::uint64_t id);
  // Why the server that met `failure` before it answered initialize did not start.
  async::Task<std::string> start_failure_why(const LocalMcpServerSpec& spec,
                                             std::exception_ptr failure);

  platform::ChildProcess child_;
  McpClientTiming timing_;
  platform::ChildBounds bounds_;
  std::shared_ptr<ServerErrorOutput> errors_;
  // Reads its standard error for as long as the session lives.
  async::TaskGroup error_reader_;
  std::string buffer_;
  std::uint64_t next_id_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The running servers of one daemon, by their configured names. Each server
// has its own lock (a slow server never blocks another); a session whose
// server has ended or failed, or was started from another definition of the
// same name, is replaced on the next call. A server that fails to start says
// why (McpStdioSession::start).
class McpSessionRegistry {
 public:
  explicit McpSessionRegistry(McpClientTiming timing = {}) : timing_(timing) {}

  // Calls `tool` on the server started from exactly `server`, within bounds
  // alike `bounds` (a server not running yet starts within these), and
  // returns the result's text. A result flagged isError is an error.
  async::Task<std::string> call_tool(LocalMcpServerSpec server, std::string tool,
                                     nlohmann::json arguments, platform::ChildBounds bounds);

 private:
  struct Slot;
  async::Task<std::string> call_locked(Slot& slot, const LocalMcpServerSpec& server,
                                       const std::string& tool, nlohmann::json arguments,
                                       platform::ChildBounds bounds);

  McpClientTiming timing_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace zembric::mcp
