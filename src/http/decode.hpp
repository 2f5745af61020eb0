#pragma once
// Reading answers into records, with the call's own context on failure.

#include <string>
#include <string_view>
#include <utility>

#include "async/runtime.hpp"
#include "http/client.hpp"
#include "json/io.hpp"
#include "util/error.hpp"

namespace zembric::http {

// The body read as T (members the record does not name are ignored); a body
// that is not a T fails with `context` over the reading error.
template <class T>
T decode(const Response& response, std::string_view context) {
  return util::with_context(context, [&] { return json::read_text<T>(response.body); });
}

// client.call() and then decode() under texts.decoding: the whole of a JSON
// call with its three failure contexts.
template <class T>
async::Task<T> fetch(const RestClient& client, Request request, CallTexts texts) {
  const Response response = co_await client.call(std::move(request), texts);
  co_return decode<T>(response, texts.decoding);
}

}  // namespace zembric::http
