/*
 * Builds one libcurl share handle on first use and gives that same handle to later callers. The
 * lock callbacks are installed before any kind of data is shared, and each option set is checked,
 * with a failure ending the whole set-up.
 */
#include "http/connection_share.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "http/curl_api.hpp"
#include "http/errors.hpp"

namespace zembric::http::detail {
namespace {

// One mutex per kind of data, so a thread in a name look-up does not hold up one taking a
// connection.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access mode is ignored: readers take the mutex exclusively too.
  static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

template <class Value>
void set(const CurlApi& curl, CURLSH* handle, CURLSHoption option, Value value) {
  const CURLSHcode result = curl.share_setopt(handle, option, value);
  if (result != CURLSHE_OK) {
    // Share has no destructor that frees the handle, so it is released here before the throw.
    curl.share_cleanup(handle);
    throw TransportError(TransportFailure::other,
                         fmt::format("sharing connections: {}", curl.share_strerror(result)));
  }
}

Share* make_share() {
  const auto& curl = curl_api();
  auto share = std::make_unique<Share>();
  share->handle = curl.share_init();
  if (share->handle == nullptr) {
    throw TransportError(TransportFailure::other, "sharing connections: out of memory");
  }
  set(curl, share->handle, CURLSHOPT_LOCKFUNC, &lock);
  set(curl, share->handle, CURLSHOPT_UNLOCKFUNC, &unlock);
  set(curl, share->handle, CURLSHOPT_USERDATA, static_cast<void*>(share.get()));
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    set(curl, share->handle, CURLSHOPT_SHARE, data);
  }
  // libcurl keeps this address as its callbacks' user data, so the object must stay put and alive.
  return share.release();
}

}  // namespace

CURLSH* connection_share() {
  // Never freed (see the header). A failed set-up throws out of the
  // initialiser and is tried again next time.
  static Share* const share = make_share();
  return share->handle;
}

}  // namespace zembric::http::detail
