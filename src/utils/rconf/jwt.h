// The device token: a JWT (RFC 7519) signed with HMAC-SHA256 (RFC 7515 compact form) that the
// manifest fetch sends as a bearer token. A token lives 24 hours and is made afresh for each fetch.
// The verifying side (what a manifest server does with the token) lives here too, so that both
// ends read the same claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace rconf {

/// The environment variable that holds the signing key shared with the manifest server. The key is
/// deployment data: it is never built into the program and never logged.
inline constexpr const char* kSigningKeyEnv = "TOVRA_SIGNING_KEY";

/// The token's claims, written in this order.
struct Claims {
  std::string DeviceID;  // "device_id"
  std::string DeviceSN;  // "device_sn"
  uint64_t Uid = 0;      // "uid"
  std::string UserName;  // "user_name"
  std::string Role;      // "role"
  // Registered claims; each is left out when empty or unset.
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  std::optional<int64_t> ExpiresAt;   // "exp", seconds since the Unix epoch
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"

  /// The payload's JSON text.
  std::string ToJSON() const;
};

/// Makes a token for the device: issuer "edge-client", subject the device id, user "edge-device",
/// role "device", expiry 24 hours after `clock`'s now. An empty `key` selects the key configured in
/// kSigningKeyEnv; without one the token cannot be made and an error says so.
base::Result<std::string> GenerateToken(const std::string& deviceID, const std::string& deviceSN,
                                        const std::string& key, const base::Clock& clock = base::SystemClock());

/// Base64url without padding (the token's encoding of each part).
std::string Base64URLEncode(std::string_view data);
/// The reverse of Base64URLEncode. Padding, characters outside the url-safe alphabet and
/// impossible lengths are errors.
base::Result<std::string> Base64URLDecode(std::string_view text);

/// Tags of VerifyToken's errors (base::Error::Is), one per reason a token is refused.
inline constexpr std::string_view kTokenMalformed = "token_malformed";
inline constexpr std::string_view kTokenBadSignature = "token_bad_signature";
inline constexpr std::string_view kTokenExpired = "token_expired";
inline constexpr std::string_view kTokenNotYetValid = "token_not_yet_valid";

/// Checks a token the way the manifest server does and returns its claims: three base64url parts,
/// a header with "alg" "HS256", an HMAC-SHA256 signature that verifies under `key` (compared in
/// constant time), claims of the listed JSON types, and, when present, "exp" after `clock`'s now
/// and "nbf" not after it. The error's text says which check failed and carries the matching tag.
/// An empty `key` is an error: a verifier never falls back to accepting anything.
base::Result<Claims> VerifyToken(std::string_view token, const std::string& key,
                                 const base::Clock& clock = base::SystemClock());

/// The claims of a well-formed token WITHOUT checking its signature or times: for logs on a server
/// that has no key, never for decisions.
base::Result<Claims> DecodeTokenClaims(std::string_view token);

}  // namespace rconf
