#include "mcp/stdio_client.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <filesystem>

#include "async/blocking.hpp"
#include "async/context.hpp"
#include "core/version.hpp"
#include "mcp/mcp_names.hpp"
#include "mcp/mcp_policy.hpp"
#include "mcp/server_start.hpp"
#include "platform/profile_folder.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// The longest line a server may write: what it answers travels on through
// the daemon's own lines, which stop at this size; without a limit a server
// that never ends its line would fill memory before its time runs out.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// How long a server that closed its output before answering is given to
// end, and one that ended to finish its standard error: long enough for
// an interpreter's exit, short beside the wait for an answer.
constexpr std::chrono::milliseconds kEndGrace{1000};

// The ways a wait for a reply ends without one, told apart when a server
// fails to start.
class ReplyTimedOut : public util::Error {
 public:
  ReplyTimedOut(std::string message, std::chrono::milliseconds limit)
      : util::Error(std::move(message)), limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

class OutputClosed : public util::Error {
 public:
  using util::Error::Error;
};

// A write to a server that no longer reads: it closed its input, or ended.
class InputClosed : public util::Error {
 public:
  using util::Error::Error;
};

bool cancelled(const std::exception_ptr& failure) {
  const auto* system = util::find_in_chain<boost::system::system_error>(failure);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

// A server's reply: the message with our id that is no request of its own
// (a server may number its requests as we do ours).
bool accepted_reply(const nlohmann::json& value, std::uint64_t id) {
  if (!value.is_object() || value.empty() || value.contains("method")) return false;
  const auto found = value.find("id");
  if (found == value.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  if (found->is_number_integer()) {
    const auto signed_id = found->get<std::int64_t>();
    return signed_id >= 0 && static_cast<std::uint64_t>(signed_id) == id;
  }
  return false;
}

// This machine's own rule holds whatever the donor's side decided.
void refuse_if_denied(const std::string& configured_name) {
  if (decide_mcp_server(load_mcp_policy(), configured_name) == McpStance::deny) {
    throw util::Error(
        fmt::format("MCP server '{}' is denied by this machine's mcp-policy", configured_name));
  }
}

// Whether a word of a server's command line looks like a file named from
// its folder: a relative path, or a name with an extension; not an option,
// an assignment, a URL, a package name ("@scope/name") or a number.
bool names_relative_file(std::string_view word) {
  if (word.empty() || std::string_view("-/~$@").find(word.front()) != std::string_view::npos) {
    return false;
  }
  if (word.find_first_of("=:") != std::string_view::npos) return false;
  if (word.find('/') != std::string_view::npos) return true;
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return false;
  const auto extension = word.substr(dot + 1);
  return std::ranges::all_of(extension,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
         std::ranges::any_of(extension,
                             [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// The folder as the person knows it: the home folder as "~".
std::string shown_folder(const std::filesystem::path& folder) {
  try {
    const auto relative = folder.lexically_relative(platform::profile_folder());
    if (!relative.empty() && *relative.begin() != "..") {
      return relative == "." ? "~" : "~/" + util::decode_utf8_lossy(relative.string());
    }
  } catch (...) {
    // No home folder: the folder as it is.
  }
  return util::decode_utf8_lossy(folder.string());
}

}  // namespace

std::string start_failure_note(const LocalMcpServerSpec& server) {
  if (!server.command) return {};
  const auto folder = server_working_folder(server);
  std::vector<std::string_view> words;
  if (server.command->find('/') != std::string::npos) words.push_back(*server.command);
  words.insert(words.end(), server.args.begin(), server.args.end());
  for (const auto word : words) {
    if (!names_relative_file(word)) continue;
    std::error_code error;
    if (std::filesystem::exists(folder / word, error) || error) continue;
    return server.placed_here ? fmt::format(
                                    "{} not found: the server starts in {}; give it a cwd "
                                    "outside the folders the agent may edit",
                                    word, shown_folder(folder))
                              : fmt::format("{} not found in {}, the cwd its definition gives",
                                            word, shown_folder(folder));
  }
  return {};
}

std::optional<LocalMcpServerSpec> find_local_stdio_server(
    const std::vector<LocalMcpServerSpec>& specs, std::string_view name) {
  for (const auto& spec : specs) {
    if (spec.command && spec.name == name) return spec;
  }
  return std::nullopt;
}

std::filesystem::path server_working_folder(const LocalMcpServerSpec& spec) {
  return std::filesystem::path(spec.folder.value_or("/"));
}

LocalMcpServerSpec placed_in(LocalMcpServerSpec server, const std::filesystem::path& own_folder) {
  if (!server.folder) {
    server.folder = util::decode_utf8_lossy(own_folder.native());
    server.placed_here = true;
  }
  return server;
}

platform::ChildSpec server_child_spec(const LocalMcpServerSpec& spec,
                                      const platform::ChildBounds& bounds) {
  platform::ChildSpec child_spec;
  child_spec.argv.push_back(spec.command.value_or(""));
  child_spec.argv.insert(child_spec.argv.end(), spec.args.begin(), spec.args.end());
  bounds.apply_to(child_spec);
  for (const auto& [name, value] : spec.env) child_spec.environment.changes[name] = value;
  child_spec.working_folder = server_working_folder(spec);
  child_spec.stderr_mode = platform::ChildStdio::pipe;
  return child_spec;
}

McpStdioSession::McpStdioSession(platform::ChildProcess child, McpClientTiming timing,
                                 platform::ChildBounds bounds,
                                 const asio::any_io_executor& executor)
    : child_(std::move(child)),
      timing_(timing),
      bounds_(std::move(bounds)),
      errors_(std::make_shared<ServerErrorOutput>()),
      error_reader_(executor) {
  // Read for as long as the server runs, so that it never waits on a full
  // pipe; only the end is kept, for when it fails.
  if (auto* pipe = child_.stderr_pipe()) {
    error_reader_.spawn(keep_error_output(
        std::make_shared<asio::posix::stream_descriptor>(std::move(*pipe)), errors_));
  } else {
    errors_->end();
  }
}

async::Task<std::unique_ptr<McpStdioSession>> McpStdioSession::start(
    const LocalMcpServerSpec& spec, McpClientTiming timing,
    std::optional<std::chrono::steady_clock::time_point> deadline, platform::ChildBounds bounds) {
  const auto child_spec = server_child_spec(spec, bounds);
  auto executor = co_await asio::this_coro::executor;
  std::optional<platform::ChildProcess> child;
  std::exception_ptr failure;
  try {
    child.emplace(platform::ChildProcess::spawn(executor, child_spec));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto why = co_await async::run_blocking([spec, child_spec, failure] {
      auto note = start_failure_note(spec);
      return note.empty() ? spawn_failure_why(child_spec, failure) : note;
    });
    throw ServerStartError(spec.name, std::move(why), failure);
  }
  std::unique_ptr<McpStdioSession> session(
      new McpStdioSession(std::move(*child), timing, std::move(bounds), executor));
  session->set_deadline(deadline);
  nlohmann::json params = {
      {"protocolVersion", "2024-11-05"},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "zembric-daemon"}, {"version", core::kDaemonVersion}}}};
  try {
    // Any reply completes the handshake, an error reply included.
    co_await session->request("initialize", std::move(params), "MCP initialize");
    co_await session->write_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (cancelled(failure)) std::rethrow_exception(failure);
    auto why = co_await session->start_failure_why(spec, failure);
    co_await session->end();
    throw ServerStartError(spec.name, std::move(why), failure);
  }
  co_return session;
}

async::Task<std::string> McpStdioSession::start_failure_why(const LocalMcpServerSpec& spec,
                                                            std::exception_ptr failure) {
  // A file its definition names from its folder and is not there is the
  // cause, whatever the server made of it.
  auto note = co_await async::run_blocking([spec] { return start_failure_note(spec); });
  if (!note.empty()) co_return note;
  const auto* timed_out = util::find_in_chain<ReplyTimedOut>(failure);
  const bool output_closed = util::find_in_chain<OutputClosed>(failure) != nullptr;
  const bool input_closed = util::find_in_chain<InputClosed>(failure) != nullptr;
  // A server that closes its output as it ends may not have ended yet.
  auto status = child_.try_wait();
  if (!status && (output_closed || input_closed)) status = co_await child_.wait_for(kEndGrace);
  if (status) co_await errors_->wait_ended(kEndGrace);
  const auto line = errors_->line();
  // An ended server's last words are why it ended.
  if (status && !line.empty()) co_return line;
  if (status) {
    co_return fmt::format("it {} {} before answering initialize",
                          status->code ? "ended with" : "was", status->describe());
  }
  const auto what =
      timed_out
          ? fmt::format("it did not answer initialize within {}", limit_text(timed_out->limit()))
      : output_closed ? std::string("it closed its output before answering initialize")
      : input_closed  ? std::string("it closed its input before reading initialize")
                      : util::error_chain_text(failure);
  co_return line.empty() ? what : fmt::format("{}; its last stderr line: {}", what, line);
}

async::Task<void> McpStdioSession::end() {
  error_reader_.cancel();
  if (child_.try_wait()) co_return;
  if (bounds_.ends_whole) {
    // Its supervisor ends what the server left behind, asked to; killed,
    // it could not.
    child_.kill_group();
    co_return;
  }
  // Reaped by awaiting its end rather than by a blocking wait on the I/O
  // thread, so that servers that end side by side also end side by side.
  ::kill(-child_.pid(), SIGKILL);
  try {
    co_await child_.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // Reaped when the handle goes.
  }
}

async::Task<void> McpStdioSession::write_line(const nlohmann::json& message) {
  auto* pipe = child_.stdin_pipe();
  if (pipe == nullptr) throw util::Error("MCP server stdin not piped");
  const auto line = compact_json(message) + "\n";
  error_code error;
  co_await asio::async_write(*pipe, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    auto message = error.category() == boost::system::system_category()
                       ? util::os_error_message(error.value())
                       : error.message();
    if (error == asio::error::broken_pipe) throw InputClosed(std::move(message));
    throw util::Error(std::move(message));
  }
}

async::Task<std::string> McpStdioSession::last_words() {
  auto status = child_.try_wait();
  if (!status) status = co_await child_.wait_for(kEndGrace);
  if (!status) co_return std::string();
  co_await errors_->wait_ended(kEndGrace);
  co_return errors_->line();
}

bool McpStdioSession::running() {
  return !child_.try_wait();
}

async::Task<std::optional<std::string>> McpStdioSession::read_line() {
  auto* pipe = child_.stdout_pipe();
  if (pipe == nullptr) throw util::Error("MCP server stdout not piped");
  std::array<char, 8192> chunk;
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      auto line = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      co_return line;
    }
    error_code error;
    const auto got = co_await pipe->async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    buffer_.append(chunk.data(), got);
    if (buffer_.size() > kMaxLine && buffer_.find('\n') == std::string::npos) {
      throw util::Error(fmt::format("MCP server wrote a line over {} MiB", kMaxLine >> 20));
    }
    if (error == asio::error::eof) {
      if (buffer_.empty()) co_return std::nullopt;
      co_return std::exchange(buffer_, {});
    }
    if (error) throw boost::system::system_error(error);
  }
}

async::Task<nlohmann::json> McpStdioSession::wait_reply(std::uint64_t id) {
  auto executor = co_await asio::this_coro::executor;
  const auto past_deadline = [this] {
    return ReplyTimedOut(
        fmt::format("MCP server did not answer within {}", limit_text(timing_.call_deadline)),
        timing_.call_deadline);
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Looked at before each line too: a server that never stops writing
    // always has a line ready, which would win every race with the timer.
    if (deadline_ && now >= *deadline_) throw past_deadline();
    const auto left = deadline_ ? *deadline_ - now : std::chrono::steady_clock::duration::max();
    const bool deadline_first = left < timing_.line_wait;
    asio::steady_timer timer(executor, deadline_first ? left : timing_.line_wait);
    auto outcome = co_await (read_line() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      if (deadline_first) throw past_deadline();
      throw ReplyTimedOut(
          fmt::format("MCP server timed out after {}", limit_text(timing_.line_wait)),
          timing_.line_wait);
    }
    const auto line = std::get<0>(std::move(outcome));
    if (!line) throw OutputClosed("MCP server closed the connection");
    const auto text = util::trim_white_space(*line);
    if (text.empty()) continue;
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) continue;
    if (accepted_reply(value, id)) co_return value;
  }
}

async::Task<nlohmann::json> McpStdioSession::request(std::string method, nlohmann::json params,
                                                     std::string wait_context) {
  const auto id = ++next_id_;
  co_await write_line({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", std::move(method)},
                       {"params", std::move(params)}});
  co_return co_await async::with_context(std::move(wait_context), wait_reply(id));
}

struct McpSessionRegistry::Slot {
  explicit Slot(const asio::any_io_executor& executor) : lock(executor, 1) {}
  // Holds one token while a call uses the server.
  asio::experimental::concurrent_channel<void(error_code)> lock;
  std::unique_ptr<McpStdioSession> session;
  LocalMcpServerSpec started_from;
  platform::ChildBounds started_within = platform::ChildBounds::unconfined();
};

async::Task<std::string> McpSessionRegistry::call_tool(LocalMcpServerSpec server, std::string tool,
                                                       nlohmann::json arguments,
                                                       platform::ChildBounds bounds) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard guard(mutex_);
    auto& stored = slots_[server.name];
    if (!stored) stored = std::make_shared<Slot>(executor);
    slot = stored;
  }
  co_return co_await call_locked(*slot, server, tool, std::move(arguments), std::move(bounds));
}

async::Task<std::string> McpSessionRegistry::call_locked(Slot& slot,
                                                         const LocalMcpServerSpec& server,
                                                         const std::string& tool,
                                                         nlohmann::json arguments,
                                                         platform::ChildBounds bounds) {
  co_await slot.lock.async_send(error_code{}, asio::use_awaitable);
  struct Unlock {
    Slot& slot;
    ~Unlock() {
      slot.lock.try_receive([](error_code) {});
    }
  } unlock{slot};
  // Unless the call reaches an answer, the session's state is unknown (a
  // broken pipe, a half-read reply, a cancelled wait): start afresh next time.
  bool answered = false;
  struct DropUnanswered {
    Slot& slot;
    const bool& answered;
    ~DropUnanswered() {
      if (!answered) slot.session.reset();
    }
  } drop{slot, answered};

  const auto deadline = std::chrono::steady_clock::now() + timing_.call_deadline;
  // A server of this name that another project defines otherwise is another
  // program: it never answers for this one. Nor does one started within
  // other bounds: another delegation's rules may reach further.
  if (slot.session && (!slot.session->running() || slot.started_from != server ||
                       !slot.started_within.alike(bounds))) {
    slot.session.reset();
  }
  if (!slot.session) {
    if (!server.command) {
      throw util::Error(fmt::format("no local stdio MCP server matches '{}'", server.name));
    }
    refuse_if_denied(server.name);
    // One that cannot start says why itself (ServerStartError).
    slot.session = co_await McpStdioSession::start(server, timing_, deadline, bounds);
    slot.started_from = server;
    slot.started_within = std::move(bounds);
  }
  // The policy may have changed since the server started: it is read afresh.
  refuse_if_denied(server.name);
  slot.session->set_deadline(deadline);
  nlohmann::json reply;
  std::exception_ptr failure;
  try {
    reply = co_await slot.session->request(
        "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}}, "MCP tools/call");
  } catch (...) {
    failure = std::current_exception();
  }
  // A server that ended at the call says why in its last words, as one
  // that ended before its start did.
  if (failure && !cancelled(failure) &&
      (util::find_in_chain<OutputClosed>(failure) != nullptr ||
       util::find_in_chain<InputClosed>(failure) != nullptr)) {
    if (auto line = co_await slot.session->last_words(); !line.empty()) {
      throw util::Error(fmt::format("MCP server '{}' ended at the call: {}", server.name, line),
                        failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
  answered = true;
  if (const auto error = reply.find("error"); error != reply.end()) {
    throw util::Error(fmt::format("tool `{}` error: {}", tool, compact_json(*error)));
  }
  const auto result = reply.value("result", nlohmann::json());
  const auto text = mcp_result_text(result);
  const auto flagged = result.is_object() ? result.find("isError") : result.end();
  if (flagged != result.end() && *flagged == true) {
    throw util::Error(fmt::format("tool `{}` error: {}", tool, text));
  }
  co_return text;
}

}  // namespace zembric::mcp
