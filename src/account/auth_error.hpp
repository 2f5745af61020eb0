#pragma once
// The failure of the access-token helper. Callers branch on its kind: start a
// login, fall back to a static token, back off and retry, or tell the user.

#include <exception>
#include <string>

#include "util/error.hpp"

namespace zembric::account {

enum class AuthErrorKind {
  NotLoggedIn,   // the token store holds no tokens
  InvalidGrant,  // the service refused the stored refresh token; the store was cleared
  Transient,     // anything else; carries the failure
};

// A util::Error whose message is the display text of its kind:
//   NotLoggedIn   "not logged in — run `zembric-daemon login`"
//   InvalidGrant  "refresh token rejected by server — run `zembric-daemon login`"
//   Transient     the carried error's own message, its causes following as
//                 this error's causes (the text unchanged, the chain kept).
class AuthError : public util::Error {
 public:
  static AuthError not_logged_in();
  static AuthError invalid_grant();
  // `carried` is the failure; a null pointer stands for an unknown one.
  static AuthError transient(std::exception_ptr carried);

  AuthErrorKind kind() const noexcept { return kind_; }
  // The failure a Transient carries; null for the other kinds.
  const std::exception_ptr& carried() const noexcept { return carried_; }

  // The variant name, with the carried error's text in parentheses for
  // Transient: "NotLoggedIn", "Transient(/oauth/token request failed: …)".
  std::string debug_text() const;

 private:
  AuthError(AuthErrorKind kind, std::string message, std::exception_ptr cause,
            std::exception_ptr carried);

  AuthErrorKind kind_;
  std::exception_ptr carried_;
};

// The AuthError in an error's chain (the error itself included), or null.
const AuthError* find_auth_error(const std::exception_ptr& error);

}  // namespace zembric::account
