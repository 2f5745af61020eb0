#include "http/plaintext_warning.hpp"

#include <mutex>
#include <set>
#include <string>

#include "http/url.hpp"
#include "log/log.hpp"

namespace zembric::http {

namespace {

constexpr std::string_view kLogTarget = "zembric_daemon::http";

// The one place that emits the warning; it names the URL (credentials
// redacted) and never the token.
void emit_credentials_in_clear_warning(std::string_view redacted_url) {
  ZLOG_WARN(kLogTarget, "service address is plain http: the access token travels unencrypted",
            {"url", std::string(redacted_url)});
}

}  // namespace

bool warn_if_credentials_in_clear(std::string_view url) {
  static std::mutex mutex;
  static std::set<std::string> warned_hosts;

  const UrlParts parts = parse_service_url(url);
  if (!travels_in_clear(parts)) return false;
  {
    std::scoped_lock lock(mutex);
    if (!warned_hosts.insert(parts.host).second) return false;
  }
  emit_credentials_in_clear_warning(redact_url(url));
  return true;
}

}  // namespace zembric::http
