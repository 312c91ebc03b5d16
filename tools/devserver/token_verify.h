// The manifest server's side of the device token: what a server does with the bearer token the
// agent sends. The agent itself only signs (utils/rconf/jwt.h), so this stays out of it; both ends
// share the claims record and the signature function, so they read the same claims.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "utils/rconf/jwt.h"

namespace devserver {

/// The reverse of utils::rconf::Base64URLEncode. Padding, characters outside the url-safe alphabet and
/// impossible lengths are errors.
base::Result<std::string> Base64URLDecode(std::string_view text);

/// Kinds of VerifyToken's errors (base::Error::Is), one per reason a token is refused.
inline constexpr base::ErrorKind kTokenMalformed{"token_malformed"};
inline constexpr base::ErrorKind kTokenBadSignature{"token_bad_signature"};
inline constexpr base::ErrorKind kTokenExpired{"token_expired"};
inline constexpr base::ErrorKind kTokenNotYetValid{"token_not_yet_valid"};

/// Checks a token the way the manifest server does and returns its claims: three base64url parts,
/// a header with "alg" "HS256", an HMAC-SHA256 signature that verifies under `key` (compared in
/// constant time), claims of the listed JSON types, and, when present, "exp" after `clock`'s now
/// and "nbf" not after it. The error's text says which check failed and carries the matching tag.
/// An empty `key` is an error: a verifier never falls back to accepting anything.
base::Result<utils::rconf::Claims> VerifyToken(std::string_view token, const std::string& key,
                                               const base::Clock& clock = base::SystemClock());

/// The claims of a well-formed token WITHOUT checking its signature or times: for logs on a server
/// that has no key, never for decisions.
base::Result<utils::rconf::Claims> DecodeTokenClaims(std::string_view token);

}  // namespace devserver
