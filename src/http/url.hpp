#pragma once
// Service URLs: the base URL with its trailing slashes removed, endpoint
// paths appended to it, and the checks made before anything is sent.

#include <string>
#include <string_view>

#include "util/base_url.hpp"

namespace zembric::http {

using util::trim_base_url;

// The trimmed base followed by the path. Endpoint paths start with "/"; one
// is put in front of a path that lacks it, so the join never glues a path
// onto the host name.
std::string join_url(std::string_view base_url, std::string_view path);

// The URL with any "user:password@" part replaced by "<redacted>@", for
// error texts and logs.
std::string redact_url(std::string_view url);

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as the URL names it; an IPv6 address in brackets
};

// Parses an absolute http or https URL. Anything else (another scheme, no
// host, white space, a malformed URL) throws TransportError, because such a
// request can never be sent.
UrlParts parse_service_url(std::string_view url);

// "localhost", a name under ".localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// A plain http:// URL to a host other than this machine: whatever travels
// with it, a bearer token included, can be read on the way.
bool travels_in_clear(const UrlParts& url);

}  // namespace zembric::http
