/*
 * Builds the errors of the token helper and finds them again inside an error chain. Each factory
 * fixes a kind and its display text; a Transient is first taken apart by split_carried, so that it
 * reads like the failure it carries while still holding that failure for debug_text.
 */
#include "account/auth_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace zembric::account {

namespace {

constexpr std::string_view kNotLoggedInText = "not logged in — run `zembric-daemon login`";
constexpr std::string_view kInvalidGrantText =
    "refresh token rejected by server — run `zembric-daemon login`";

// The message of the carried error and what lies beneath it.
std::pair<std::string, std::exception_ptr> split_carried(const std::exception_ptr& carried) {
  if (!carried) return {"unknown failure", nullptr};
  try {
    // Rethrowing gives access to the error behind the pointer; util::Error is caught first because
    // it alone has a cause to pass on.
    std::rethrow_exception(carried);
  } catch (const util::Error& error) {
    return {error.what(), error.cause()};
  } catch (const std::exception& error) {
    return {error.what(), nullptr};
  } catch (...) {
    return {"unknown failure", nullptr};
  }
}

}  // namespace

AuthError::AuthError(AuthErrorKind kind, std::string message, std::exception_ptr cause,
                     std::exception_ptr carried)
    : util::Error(std::move(message), std::move(cause)),
      kind_(kind),
      carried_(std::move(carried)) {}

AuthError AuthError::not_logged_in() {
  return AuthError(AuthErrorKind::NotLoggedIn, std::string(kNotLoggedInText), nullptr, nullptr);
}

AuthError AuthError::invalid_grant() {
  return AuthError(AuthErrorKind::InvalidGrant, std::string(kInvalidGrantText), nullptr, nullptr);
}

AuthError AuthError::transient(std::exception_ptr carried) {
  auto [message, cause] = split_carried(carried);
  // The base receives the cause beneath `carried`, not `carried` itself, so the message does not
  // appear twice in the chain. `carried` is moved only after split_carried has read it.
  return AuthError(AuthErrorKind::Transient, std::move(message), std::move(cause),
                   std::move(carried));
}

std::string AuthError::debug_text() const {
  switch (kind_) {
    case AuthErrorKind::NotLoggedIn:
      return "NotLoggedIn";
    case AuthErrorKind::InvalidGrant:
      return "InvalidGrant";
    case AuthErrorKind::Transient:
      return fmt::format("Transient({})", util::error_chain_text(carried_));
  }
  return "Transient";
}

const AuthError* find_auth_error(const std::exception_ptr& error) {
  return util::find_in_chain<AuthError>(error);
}

}  // namespace zembric::account
