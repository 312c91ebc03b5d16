// Checks device tokens the way the manifest server would: an HS256 JWT whose signature must verify
// under the shared key. Independent of the code that makes the tokens.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testsupport {

/// Decodes base64url (padding optional); "<invalid>" when the text does not decode.
std::string Base64URLDecode(const std::string& text);

/// HMAC-SHA256 of `data` under `key` (32 raw bytes).
std::string HmacSha256(const std::string& key, const std::string& data);

/// The claims of `token` when its header is {"alg":"HS256","typ":"JWT"} and its signature verifies
/// under `key`; nullopt otherwise.
std::optional<nlohmann::json> VerifyHS256(const std::string& token, const std::string& key);

}  // namespace testsupport
