#include "http/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <memory>

#include "http/curl_api.hpp"
#include "http/errors.hpp"
#include "util/utf8.hpp"

namespace zembric::http {

std::string join_url(std::string_view base_url, std::string_view path) {
  std::string url = trim_base_url(base_url);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}<redacted>@{}", url.substr(0, authority_start),
                     url.substr(authority_start + at + 1));
}

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { detail::curl_api().url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { detail::curl_api().free(text); }
};

[[noreturn]] void fail_url(std::string_view url, std::string_view reason) {
  throw TransportError(TransportFailure::invalid_request,
                       fmt::format("invalid service URL \"{}\": {}", redact_url(url), reason));
}

std::string url_part(CURLU* handle, CURLUPart part, std::string_view url) {
  char* text = nullptr;
  const CURLUcode rc = detail::curl_api().url_get(handle, part, &text, 0);
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  if (rc != CURLUE_OK) fail_url(url, detail::curl_api().url_strerror(rc));
  return std::string(owned.get());
}

}  // namespace

UrlParts parse_service_url(std::string_view url) {
  const auto& curl = detail::curl_api();
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl.url());
  if (!handle) throw TransportError(TransportFailure::other, "out of memory parsing a URL");
  const std::string text(url);
  if (text.find('\0') != std::string::npos) fail_url(url, "it contains a NUL byte");
  // No default scheme: "example.com/api" is a mistake, not an http URL.
  const CURLUcode rc = curl.url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) fail_url(url, detail::curl_api().url_strerror(rc));
  UrlParts parts;
  parts.scheme = util::ascii_lower(url_part(handle.get(), CURLUPART_SCHEME, url));
  if (parts.scheme != "http" && parts.scheme != "https") {
    fail_url(url, fmt::format("the scheme must be http or https, not {}", parts.scheme));
  }
  parts.host = url_part(handle.get(), CURLUPART_HOST, url);
  if (parts.host.empty()) fail_url(url, "it names no host");
  return parts;
}

bool is_loopback_host(std::string_view host) {
  std::string name = util::ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr address{};
    const std::string inner = name.substr(1, name.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  if (::inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool travels_in_clear(const UrlParts& url) {
  return url.scheme == "http" && !is_loopback_host(url.host);
}

}  // namespace zembric::http
