// What a local client writes to a daemon's IPC socket: a byte stream cut
// into lines, each a JSON-RPC request, answered by the helper-internal
// handler (the refusing defaults for every other mode's methods). The first
// byte sets how the stream arrives (bytes per read; 0 is all at once). The
// lines come out as a plain split on line feeds says, whatever the reads;
// every line gets one response: one line of JSON that echoes the request's
// id and carries a result or an error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/runtime.hpp"
#include "fuzz_support.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/jsonrpc.hpp"
#include "ipc/line_buffer.hpp"
#include "json/io.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::fuzz {
namespace {

constexpr std::size_t kMaxLine = 1024;

// The lines of a stream as the framing promises them, up to the first one
// over the limit (then `too_long` is set).
struct Split {
  std::vector<std::string> lines;
  bool too_long = false;
};

Split split_lines(std::string_view stream) {
  Split split;
  while (!stream.empty()) {
    const auto newline = stream.find('\n');
    const bool terminated = newline != std::string_view::npos;
    auto line = stream.substr(0, terminated ? newline : stream.size());
    if (line.size() > kMaxLine) {
      split.too_long = true;
      break;
    }
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    split.lines.emplace_back(line);
    stream.remove_prefix(terminated ? newline + 1 : stream.size());
  }
  return split;
}

// The lines as the server's buffer hands them over, `chunk` bytes per read.
Split buffered_lines(std::string_view stream, std::size_t chunk) {
  Split split;
  ipc::LineBuffer buffer(kMaxLine);
  try {
    for (;;) {
      while (auto line = buffer.next_line()) split.lines.push_back(std::move(*line));
      if (stream.empty()) break;
      const auto room = buffer.prepare();
      auto count = std::min(room.size(), stream.size());
      if (chunk > 0) count = std::min(count, chunk);
      std::copy_n(stream.data(), count, room.data());
      buffer.commit(count);
      stream.remove_prefix(count);
    }
    if (auto rest = buffer.take_rest()) split.lines.push_back(std::move(*rest));
  } catch (const util::Error&) {
    split.too_long = true;
  }
  return split;
}

async::Runtime& runtime() {
  static async::Runtime instance;
  return instance;
}

std::shared_ptr<const ipc::IpcHandler> handler() {
  static const auto instance =
      std::make_shared<const ipc::BasicIpcHandler>("0.0.0", std::chrono::steady_clock::now());
  return instance;
}

void answer(const std::string& line) {
  if (!util::is_valid_utf8(line) || ipc::is_blank_line(line)) return;
  ipc::JsonRpcResponse response;
  nlohmann::json id;
  auto read = ipc::read_request_line(line);
  if (auto* request = std::get_if<ipc::JsonRpcRequest>(&read)) {
    id = request->id;
    runtime().block_on([&]() -> async::Task<void> {
      response = co_await ipc::dispatch_jsonrpc_request(handler(), std::move(*request));
    });
  } else {
    response = std::get<ipc::JsonRpcResponse>(read);
  }
  // What a client relies on: one line of JSON, an object that echoes the id
  // and carries exactly one of result and error.
  const auto text = ipc::write_jsonrpc_response(response);
  require(text.find('\n') == std::string::npos, "a response is one line");
  const auto value = json::read_text<nlohmann::json>(text);
  require(value.is_object() && value.value("jsonrpc", "") == "2.0", "a response is JSON-RPC 2.0");
  require(value.contains("result") != value.contains("error"),
          "a response carries exactly one of result and error");
  require(value.contains("id") && value["id"] == id, "a response echoes the request's id");
}

}  // namespace
}  // namespace zembric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric::fuzz;
  if (size == 0) return 0;
  const std::size_t chunk = data[0];
  const auto stream = text_of(data + 1, size - 1);
  const auto expected = split_lines(stream);
  const auto got = buffered_lines(stream, chunk);
  require(got.lines == expected.lines && got.too_long == expected.too_long,
          "the buffer's lines are the stream split on line feeds");
  for (const auto& line : got.lines) answer(line);
  return 0;
}
