/*
 * Carries out a client call as one exchange on its own connection. Both public entry points turn
 * their request into a line of text, choose the wording for a failed connection, and hand over to
 * exchange. That function connects, writes the line, reads one line back and returns it as a JSON
 * value, giving each step's failure its own context text. Serialising comes first, so a request
 * that cannot be written fails before a connection is opened.
 */
#include "ipc/client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <optional>

#include "ipc/jsonrpc.hpp"
#include "ipc/line_buffer.hpp"
#include "ipc/stream_error.hpp"
#include "json/io.hpp"
#include "json/node.hpp"
#include "json/writer.hpp"
#include "platform/local_stream_socket.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Opens the connection, retrying while the server's queue is full.
async::Task<util::OwnedDescriptor> connect_with_retry(
    const std::string& socket_path, const std::string& connect_context,
    std::chrono::steady_clock::time_point deadline, const ClientTiming& timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Three outcomes are told apart: an exception is a final failure, a descriptor is success, and
    // an empty optional means the server is busy and the loop goes on.
    std::optional<util::OwnedDescriptor> connection;
    std::exception_ptr failure;
    try {
      connection = platform::connect_local_stream_socket(socket_path);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw util::Error(connect_context, failure);
    if (connection) co_return std::move(*connection);
    // The deadline is checked after an attempt, so even a zero busy_deadline gets one try. With
    // the default 5000 ms and 50 ms, a wait begun at 4990 ms still leads to a last attempt at
    // about 5040 ms before EAGAIN is reported as the cause.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw util::Error(connect_context, std::make_exception_ptr(util::OsError(EAGAIN)));
    }
    if (timing.on_busy) timing.on_busy();
    timer.expires_after(timing.busy_retry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

async::Task<std::string> read_response_line(Socket& socket) {
  LineBuffer buffer;
  for (;;) {
    // Buffered bytes are searched before each read, so a response that arrives in pieces is joined
    // until its line feed shows up. Bytes after that first line are dropped with the buffer.
    if (auto line = buffer.next_line()) co_return std::move(*line);
    const auto room = buffer.prepare();
    auto [error, count] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    // The end of the stream also ends the response: an unterminated last line is accepted, and a
    // server that closes without answering gives an empty string, which goes on to the parser. The
    // error arrives as a value here, so this case needs no exception.
    if (error == asio::error::eof) co_return buffer.take_rest().value_or(std::string());
    if (error) throw_stream_error(error);
    buffer.commit(count);
  }
}

// The request as one compact line with its line feed.
std::string request_line(const nlohmann::json& request) {
  auto line = json::to_text(request);
  // Checked before the line feed is added and before anything is sent. JSON escapes line feeds
  // inside strings, so the one appended below is what ends the request.
  if (!util::is_valid_utf8(line)) throw util::Error("request holds text that is not valid UTF-8");
  line += '\n';
  return line;
}

// Everything after the request line is ready: both entry points share it.
async::Task<nlohmann::json> exchange(std::string socket_path, std::string line,
                                     std::string connect_context, ClientTiming timing) {
  // This deadline bounds the connection attempts; the write and the read below do not look at it.
  const auto deadline = std::chrono::steady_clock::now() + timing.busy_deadline;

  auto connection = co_await connect_with_retry(socket_path, connect_context, deadline, timing);
  Socket socket(co_await asio::this_coro::executor);
  // release() hands the descriptor to the socket, which from here on closes it on every way out,
  // exceptions included.
  socket.assign(asio::local::stream_protocol(), connection.release());

  std::exception_ptr failure;
  try {
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (error) throw_stream_error(error);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw util::Error("writing IPC request", failure);

  // The failure pointer is still null here, because a failed write has already thrown, so the read
  // can reuse it.
  std::string response;
  try {
    response = co_await read_response_line(socket);
    if (!util::is_valid_utf8(response)) throw util::Error("stream did not contain valid UTF-8");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw util::Error("reading IPC response", failure);

  try {
    co_return json::node_to_value(json::parse_text(response));
  } catch (...) {
    util::rethrow_with_context("parsing IPC response");
  }
}

}  // namespace

nlohmann::json daemon_ipc_request(std::string method, nlohmann::json params) {
  // The id can be fixed at 1 because a connection carries a single request and no answers need
  // matching. A null params value still fills the optional, and the reading side treats it like
  // absent params.
  return json::write_value(JsonRpcRequest{"2.0", 1, std::move(method),
                                          std::optional<nlohmann::json>(std::move(params))});
}

async::Task<nlohmann::json> call_daemon_ipc(std::string socket_path, ServingMode mode,
                                            std::string method, nlohmann::json params,
                                            ClientTiming timing) {
  // Built before socket_path is moved into exchange; afterwards the path could no longer be relied
  // on.
  auto context =
      fmt::format("connecting to daemon named pipe {}\nIs `zembric-daemon --mode {}` running?",
                  socket_path, serving_mode_text(mode));
  std::string line;
  try {
    line = request_line(daemon_ipc_request(std::move(method), std::move(params)));
  } catch (...) {
    util::rethrow_with_context("serialising IPC request");
  }
  co_return co_await exchange(std::move(socket_path), std::move(line), std::move(context), timing);
}

async::Task<nlohmann::json> bridge_ipc_call(std::string socket_path, nlohmann::json request,
                                            ClientTiming timing) {
  auto context = fmt::format("connecting to named pipe {}", socket_path);
  std::string line;
  try {
    // The caller's object is sent as it stands: its version, id and method are not checked here.
    line = request_line(request);
  } catch (...) {
    util::rethrow_with_context("serialising IPC request");
  }
  co_return co_await exchange(std::move(socket_path), std::move(line), std::move(context), timing);
}

}  // namespace zembric::ipc
