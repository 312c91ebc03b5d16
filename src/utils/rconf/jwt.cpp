/*
 * Builds the signed device token. GenerateToken picks the key, fills a Claims value and joins
 * three base64url parts with dots: a fixed header, the claims' JSON and the HMAC over the first
 * two. The MAC is taken over the encoded text, so the bytes signed are exactly the bytes sent. No
 * state is kept between calls, and failures come back as base::Result errors.
 */
#include "utils/rconf/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

#include "base/json_strict.h"

namespace utils::rconf {
namespace {

constexpr std::chrono::hours kTokenLifetime{24};

int64_t UnixSeconds(base::SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

base::Result<std::string> HmacSha256(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &macLen)) {
    return base::Fail("HMAC-SHA256签名失败");
  }
  // The MAC is raw bytes that may include zeros, so its length is passed along; a plain C string
  // would stop at the first zero.
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

std::string Base64URLEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for each started group of three bytes. This is an upper bound, since the last
  // group gets no padding: 4 bytes reserve 8 characters and produce 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the other
  // bits of v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One leftover byte gives two characters and two give three, with the missing low bits zero:
    // "M" (0x4D) becomes "TQ".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Claims::ToJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("device_id").String(DeviceID);
  w.Key("device_sn").String(DeviceSN);
  w.Key("uid").Uint(Uid);
  w.Key("user_name").String(UserName);
  w.Key("role").String(Role);
  if (!Issuer.empty()) w.Key("iss").String(Issuer);
  if (!Subject.empty()) w.Key("sub").String(Subject);
  if (!Audience.empty()) {
    w.Key("aud").BeginArray();
    for (const std::string& a : Audience) w.String(a);
    w.EndArray();
  }
  // Tests presence, not value, so a time of 0 is still written.
  if (ExpiresAt) w.Key("exp").Int(*ExpiresAt);
  if (NotBefore) w.Key("nbf").Int(*NotBefore);
  if (IssuedAt) w.Key("iat").Int(*IssuedAt);
  if (!ID.empty()) w.Key("jti").String(ID);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> GenerateToken(const std::string& deviceID, const std::string& deviceSN,
                                        const std::string& key, const base::Clock& clock) {
  std::string signingKey = key;
  if (signingKey.empty()) {
    const char* configured = std::getenv(kSigningKeyEnv);
    // Unset and empty are treated alike, so no token is ever signed with an empty key.
    if (!configured || !*configured) return base::Fail(std::string("未配置签名密钥: 未设置环境变量") + kSigningKeyEnv);
    signingKey = configured;
  }

  Claims claims;
  claims.DeviceID = deviceID;
  claims.DeviceSN = deviceSN;
  claims.Uid = 0;
  claims.UserName = "edge-device";
  claims.Role = "device";
  claims.Issuer = "edge-client";
  claims.Subject = deviceID;
  claims.ExpiresAt = UnixSeconds(clock.Now() + kTokenLifetime);
  claims.IssuedAt = UnixSeconds(clock.Now());
  claims.NotBefore = UnixSeconds(clock.Now());

  std::string signingInput = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims.ToJSON());
  auto mac = HmacSha256(signingKey, signingInput);
  if (!mac) return std::unexpected(mac.error());
  return signingInput + "." + Base64URLEncode(*mac);
}

}  // namespace utils::rconf
