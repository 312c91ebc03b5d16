// The device token: a JWT (RFC 7519) signed with HMAC-SHA256 (RFC 7515 compact form) that the
// manifest fetch sends as a bearer token. A token lives 24 hours and is made afresh for each fetch.
// The agent only signs; checking a token is the manifest server's business (the development
// server's checker is tools/devserver/token_verify.h), so none of it is compiled into the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace utils::rconf {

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

/// The HMAC-SHA256 of `data` under `key`: the token's signature over its first two parts.
base::Result<std::string> HmacSha256(const std::string& key, std::string_view data);

}  // namespace utils::rconf
