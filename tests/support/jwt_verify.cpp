/*
 * A token is split at its first and last dot, its header compared as exact text, and its signature
 * recomputed; only then is the payload parsed as JSON.
 */
#include "support/jwt_verify.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testsupport {

std::string Base64URLDecode(const std::string& text) {
  std::string b64 = text;
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The decoder needs groups of four: 6 characters get 2 padding signs, 8 get none.
  size_t padding = (4 - text.size() % 4) % 4;
  b64.append(padding, '=');
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "<invalid>";
  out.resize(static_cast<size_t>(n) - padding);  // the block decoder counts padding as zero bytes
  return out;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::optional<nlohmann::json> VerifyHS256(const std::string& token, const std::string& key) {
  size_t a = token.find('.'), b = token.rfind('.');
  // Equal positions mean there is only one dot, so a part is missing.
  if (a == std::string::npos || a == b) return std::nullopt;
  if (Base64URLDecode(token.substr(0, a)) != R"({"alg":"HS256","typ":"JWT"})") return std::nullopt;
  // The signature covers the encoded text before the last dot, not the decoded parts.
  if (Base64URLDecode(token.substr(b + 1)) != HmacSha256(key, token.substr(0, b))) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value.
  auto claims = nlohmann::json::parse(Base64URLDecode(token.substr(a + 1, b - a - 1)), nullptr, false);
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

}  // namespace testsupport
