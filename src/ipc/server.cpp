#include "ipc/server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <variant>

#include "async/task_group.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/line_buffer.hpp"
#include "ipc/methods.hpp"
#include "ipc/server_log.hpp"
#include "ipc/stream_error.hpp"
#include "platform/local_stream_socket.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Removes the socket file when the server ends, while it still holds the
// instance lock, so that clients find no server rather than a dead socket.
class SocketFileRemover {
 public:
  explicit SocketFileRemover(std::string path) : path_(std::move(path)) {}
  ~SocketFileRemover() { platform::remove_local_stream_socket(path_); }
  SocketFileRemover(const SocketFileRemover&) = delete;
  SocketFileRemover& operator=(const SocketFileRemover&) = delete;

 private:
  std::string path_;
};

// A client that stops listening mid-call (a follower the user interrupted)
// resets the connection or closes it before its answer: a normal end.
bool client_went_away(const boost::system::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::broken_pipe;
}

void log_client_gone() {
  log_server_event(ServerLogLevel::debug, "IPC connection closed by the client before its answer");
}

// Completes once the client has closed or reset its end. What it sends
// meanwhile is kept for the lines after the call being answered.
async::Task<void> caller_gone(Socket& socket, LineBuffer& buffer) {
  for (;;) {
    std::span<char> room;
    try {
      room = buffer.prepare();
    } catch (const std::exception&) {
      // A line past the limit ends the connection whatever the call was.
      co_return;
    }
    auto [error, count] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    buffer.commit(count);
  }
}

// A call that is only for a client still there ends with its client.
async::Task<std::optional<JsonRpcResponse>> dispatch_while_caller_stays(
    Socket& socket, LineBuffer& buffer, const std::shared_ptr<const IpcHandler>& handler,
    JsonRpcRequest request) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (dispatch_jsonrpc_request(handler, std::move(request)) ||
                         caller_gone(socket, buffer));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

// Answers the lines of one connection, one after another, until the client
// closes its end. Throws on a stream fault; no response goes out for the
// line that caused it.
async::Task<void> answer_lines(Socket& socket, const std::shared_ptr<const IpcHandler>& handler,
                               std::size_t max_line_bytes) {
  LineBuffer buffer(max_line_bytes);
  bool at_end = false;
  while (!at_end) {
    auto line = buffer.next_line();
    if (!line) {
      const auto room = buffer.prepare();
      auto [error, count] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::eof) {
        at_end = true;
        line = buffer.take_rest();
        if (!line) co_return;
      } else if (client_went_away(error)) {
        log_client_gone();
        co_return;
      } else if (error) {
        throw_stream_error(error);
      } else {
        buffer.commit(count);
        continue;
      }
    }
    if (!util::is_valid_utf8(*line)) throw util::Error("stream did not contain valid UTF-8");
    if (is_blank_line(*line)) continue;

    auto read = read_request_line(*line);
    JsonRpcResponse response;
    std::string method;
    if (auto* request = std::get_if<JsonRpcRequest>(&read)) {
      method = request->method;
      log_traffic(TrafficDirection::received, method, request->id, line->size());
      if (ends_with_caller(method)) {
        auto answered =
            co_await dispatch_while_caller_stays(socket, buffer, handler, std::move(*request));
        if (!answered) {
          log_client_gone();
          co_return;
        }
        response = std::move(*answered);
      } else {
        response = co_await dispatch_jsonrpc_request(handler, std::move(*request));
      }
    } else {
      log_traffic(TrafficDirection::received, method, nullptr, line->size());
      response = std::move(std::get<JsonRpcResponse>(read));
    }
    auto text = write_jsonrpc_response(response);
    text += '\n';
    log_traffic(TrafficDirection::sent, method, response.id, text.size());
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (!method.empty() && response.result) handler->after_reply(method);
    if (client_went_away(error)) {
      log_client_gone();
      co_return;
    }
    if (error) throw_stream_error(error);
  }
}

async::Task<void> serve_ipc_connection(Socket socket, std::shared_ptr<const IpcHandler> handler,
                                       std::size_t max_line_bytes) {
  std::exception_ptr failure;
  try {
    co_await answer_lines(socket, handler, max_line_bytes);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_server_event(ServerLogLevel::error,
                     fmt::format("IPC connection error: {}", util::error_chain_text(failure)));
  }
}

bool peer_is_allowed(Socket& socket, std::uint32_t allowed_user_id) {
  try {
    const auto peer = platform::peer_user_id(socket.native_handle());
    if (peer == allowed_user_id) return true;
    log_server_event(
        ServerLogLevel::warn,
        fmt::format("IPC connection refused: peer user id {} is not {}", peer, allowed_user_id));
  } catch (const std::exception& e) {
    log_server_event(ServerLogLevel::warn,
                     fmt::format("IPC connection refused: peer credentials: {}", e.what()));
  }
  return false;
}

// Errors after which accepting at once would fail again at once.
bool is_resource_shortage(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

std::string connect_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return util::os_error_message(error.value());
  }
  return error.message();
}

// Waits for a client and takes its connection. Asio's own accept would leave
// the descriptor inheritable: a hook or a relayed command started meanwhile
// would hold another client's connection.
async::Task<boost::system::error_code> accept_connection(Acceptor& acceptor, Socket& socket) {
  for (;;) {
    auto [error] =
        co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    std::optional<util::OwnedDescriptor> connection;
    try {
      connection = platform::accept_local_stream_connection(acceptor.native_handle());
    } catch (const util::OsError& e) {
      co_return boost::system::error_code(e.errnum(), boost::system::system_category());
    }
    if (!connection) continue;
    boost::system::error_code assigned;
    socket.assign(asio::local::stream_protocol(), connection->get(), assigned);
    if (!assigned) connection->release();
    co_return assigned;
  }
}

}  // namespace

std::string another_instance_message(const std::string& socket_path) {
  return fmt::format(
      "creating named pipe {}: {}.\nAnother zembric-daemon (donor/user/helper-internal) or the "
      "Zembric desktop sidecar is already holding this pipe. Stop the other instance first:\n"
      "  pgrep -a zembric-daemon\n  kill <pid>\nThen retry.",
      socket_path, util::os_error_message(EWOULDBLOCK));
}

async::Task<void> serve_ipc(std::string socket_path, std::shared_ptr<const IpcHandler> handler,
                            ServerOptions options) {
  platform::ignore_broken_pipe_signal();
  const auto creating = fmt::format("creating named pipe {}", socket_path);
  auto lock =
      util::with_context(creating, [&] { return platform::try_lock_instance(socket_path); });
  if (!lock) throw util::Error(another_instance_message(socket_path));
  auto listener = util::with_context(
      creating, [&] { return platform::listen_local_stream_socket(socket_path, SOMAXCONN); });
  const SocketFileRemover remover(socket_path);

  auto executor = co_await asio::this_coro::executor;
  Acceptor acceptor(executor);
  acceptor.assign(asio::local::stream_protocol(), listener.release());
  log_server_event(ServerLogLevel::info, fmt::format("IPC server listening on {}", socket_path));
  if (options.on_listening) options.on_listening();

  const auto allowed_user_id = options.peer_user_id.value_or(platform::current_user_id());
  // Connections end with the server, however it ends.
  co_await async::with_task_group(
      executor, [&](async::TaskGroup& connections) -> async::Task<void> {
        asio::steady_timer pause(executor);
        for (;;) {
          // Each connection lives on its own strand: a request and its answer
          // stay on one thread instead of waking another of the pool.
          asio::any_io_executor strand = asio::make_strand(executor);
          Socket socket(strand);
          const auto error = co_await accept_connection(acceptor, socket);
          if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
          if (error) {
            log_server_event(ServerLogLevel::warn,
                             fmt::format("IPC connect error: {}", connect_error_text(error)));
            if (is_resource_shortage(error)) {
              pause.expires_after(kAcceptRetryPause);
              co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
          }
          if (!peer_is_allowed(socket, allowed_user_id)) continue;
          connections.spawn(
              strand, serve_ipc_connection(std::move(socket), handler, options.max_line_bytes));
        }
      });
}

}  // namespace zembric::ipc
