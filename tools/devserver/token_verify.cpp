/*
 * Turns a compact bearer token into claims, either merely read (DecodeTokenClaims) or checked as
 * well (VerifyToken). Both go through ParseToken, which splits the text, decodes the three parts
 * with Base64URLDecode and insists on one algorithm. VerifyToken then compares the signature and
 * only afterwards looks at the times, so an expiry is reported only for a token signed with the
 * key. Refusals of the token carry an error kind for callers to test, while an empty key or a
 * failed HMAC computation comes back without one of these kinds.
 */
#include "devserver/token_verify.h"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/json_strict.h"

namespace devserver {
namespace {

// Rounds down like DecodeNumericDate does, also before 1970, so both sides of a time comparison
// are whole seconds cut the same way.
int64_t UnixSeconds(base::SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::unexpected<base::Error> Refuse(const base::ErrorKind& kind, std::string text) {
  return std::unexpected(base::Error(std::move(text)).OfKind(kind));
}

// Every failure in ParseToken passes through here, so callers can rely on the one kind and find
// the detail in the text.
std::unexpected<base::Error> Malformed(const std::string& detail) {
  return Refuse(kTokenMalformed, "token is malformed: " + detail);
}

// A NumericDate of RFC 7519: seconds since the epoch, a fraction allowed; kept as whole seconds.
base::Status DecodeNumericDate(const base::json::Value& v, std::string_view what, std::optional<int64_t>& out) {
  // A null counts as an absent claim: out stays unset and VerifyToken skips the matching time
  // check.
  if (v.IsNull()) return {};
  if (v.kind() != base::json::Kind::kNumber) return std::unexpected(base::json::TypeError(v, what, "NumericDate"));
  // Copied because strtod needs a terminated string, which a view into the JSON text does not
  // promise.
  std::string lit(v.raw());
  char* end = nullptr;
  double d = std::strtod(lit.c_str(), &end);
  // The whole literal must be consumed, and 1e999, which becomes infinity, is refused. The bound
  // lies just below 2^53, so every whole second up to it is exact in a double and the cast to
  // int64_t cannot overflow.
  if (end != lit.c_str() + lit.size() || !std::isfinite(d) || std::fabs(d) > 9.0e15) {
    return base::Fail(std::string(what) + ": number " + lit + " is not a usable time");
  }
  // Floor, not truncation: 1700000000.9 becomes 1700000000 and -0.5 becomes -1.
  out = static_cast<int64_t>(std::floor(d));
  return {};
}

// Parses the digits directly instead of through a double, which would lose precision above 2^53.
// "-1" is refused, "1.5" and "1e3" stop before the end of the literal, and a number beyond 64 bits
// gives a range error. out is written only on success.
base::Status DecodeUint64(const base::json::Value& v, std::string_view what, uint64_t& out) {
  if (v.IsNull()) return {};
  std::string_view lit = v.raw();
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (v.kind() != base::json::Kind::kNumber || ec != std::errc() || ptr != lit.data() + lit.size()) {
    return std::unexpected(base::json::TypeError(v, what, "uint64"));
  }
  out = n;
  return {};
}

// "aud" is one text or a list of texts (RFC 7519 section 4.1.3).
base::Status DecodeAudience(const base::json::Value& v, std::string_view what, std::vector<std::string>& out) {
  // A single text becomes a list of one, so users of the claims see the same type for both forms.
  if (v.kind() == base::json::Kind::kString) {
    out = {v.String()};
    return {};
  }
  return base::json::DecodeArray(v, what, out, [&](const base::json::Value& e, std::string& s) -> base::Status {
    auto text = base::json::ToString(e, what);
    if (!text) return std::unexpected(text.error());
    s = std::move(*text);
    return {};
  });
}

base::Result<utils::rconf::Claims> DecodeClaims(std::string_view text) {
  auto root = base::json::Parse(text);
  if (!root) return std::unexpected(root.error());
  if (root->kind() != base::json::Kind::kObject) return base::Fail("claims are not a JSON object");
  utils::rconf::Claims c;
  base::json::ObjectDecoder d(*root, "Claims");
  d.String("device_id", c.DeviceID).String("device_sn", c.DeviceSN);
  d.Field("uid", [&](const base::json::Value& v) { return DecodeUint64(v, d.FieldName("uid"), c.Uid); });
  d.String("user_name", c.UserName).String("role", c.Role).String("iss", c.Issuer).String("sub", c.Subject);
  d.Field("aud", [&](const base::json::Value& v) { return DecodeAudience(v, d.FieldName("aud"), c.Audience); });
  d.Field("exp", [&](const base::json::Value& v) { return DecodeNumericDate(v, d.FieldName("exp"), c.ExpiresAt); });
  d.Field("nbf", [&](const base::json::Value& v) { return DecodeNumericDate(v, d.FieldName("nbf"), c.NotBefore); });
  d.Field("iat", [&](const base::json::Value& v) { return DecodeNumericDate(v, d.FieldName("iat"), c.IssuedAt); });
  d.String("jti", c.ID);
  // The field calls above are not checked one by one; a failure among them is picked up here, so
  // this must precede the return.
  if (auto st = d.Finish(); !st) return std::unexpected(st.error());
  return c;
}

struct ParsedToken {
  // A view into the caller's token, valid only as long as that text lives.
  std::string_view signingInput;  // "header.claims" as sent: what the signature covers
  // The decoded bytes, not the base64url text.
  std::string signature;
  utils::rconf::Claims claims;
};

// Splits and decodes a compact HS256 token; checks neither signature nor times.
base::Result<ParsedToken> ParseToken(std::string_view token) {
  // Exactly two dots are required. For "aa.bbb.cc" a is 2 and b is 6, so the claims part starts at
  // 3 with length 6 - 2 - 1 = 3, and the signing input is "aa.bbb".
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return Malformed("want three parts separated by \".\"");
  }
  auto header = Base64URLDecode(token.substr(0, a));
  if (!header) return Malformed("header: " + header.error().Text());
  auto headerValue = base::json::Parse(*header);
  if (!headerValue || headerValue->kind() != base::json::Kind::kObject) return Malformed("header is not a JSON object");
  std::string alg;
  base::json::ObjectDecoder hd(*headerValue, "Header");
  hd.String("alg", alg);
  if (auto st = hd.Finish(); !st) return Malformed("header: " + st.error().Text());
  // Only the one algorithm the devices use: never "none", never a choice left to the sender.
  if (alg != "HS256") return Malformed("signing algorithm \"" + alg + "\" is not HS256");

  auto payload = Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return Malformed("claims: " + payload.error().Text());
  auto claims = DecodeClaims(*payload);
  if (!claims) return Malformed("claims: " + claims.error().Text());
  // An empty third part decodes to an empty signature and passes here; VerifyToken then refuses it
  // by its size.
  auto signature = Base64URLDecode(token.substr(b + 1));
  if (!signature) return Malformed("signature: " + signature.error().Text());
  // The signing input is cut from the text as received. Encoding the parsed JSON again could
  // change spacing or order and so break the signature.
  return ParsedToken{token.substr(0, b), std::move(*signature), std::move(*claims)};
}

}  // namespace

base::Result<std::string> Base64URLDecode(std::string_view text) {
  // One character left over from the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return base::Fail("base64url: impossible length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Collects 6 bits per character and emits a byte once 8 are there. "TWE" has the values 19, 22,
  // 4: after two characters 12 bits give 77 ("M") and keep 4, the third makes 10, gives 97 ("a")
  // and leaves two zero bits. Older bits shifted out at the top are already used, and unsigned
  // overflow is well defined.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0' + 52);
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return base::Fail("base64url: illegal character at offset " + std::to_string(i));
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that each text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Fail("base64url: trailing bits are not zero");
  return out;
}

base::Result<utils::rconf::Claims> DecodeTokenClaims(std::string_view token) {
  auto parsed = ParseToken(token);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->claims);
}

base::Result<utils::rconf::Claims> VerifyToken(std::string_view token, const std::string& key,
                                               const base::Clock& clock) {
  if (key.empty()) return base::Fail("no signing key to verify the token with");
  auto parsed = ParseToken(token);
  if (!parsed) return std::unexpected(parsed.error());
  auto mac = utils::rconf::HmacSha256(key, parsed->signingInput);
  if (!mac) return std::unexpected(mac.error());
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers
  // and would run past a shorter signature.
  if (parsed->signature.size() != mac->size() ||
      CRYPTO_memcmp(parsed->signature.data(), mac->data(), mac->size()) != 0) {
    return Refuse(kTokenBadSignature, "token signature is invalid");
  }
  const utils::rconf::Claims& c = parsed->claims;
  int64_t now = UnixSeconds(clock.Now());
  auto when = [](int64_t t) { return base::FormatRFC3339(base::ToLocal(base::SysTime(std::chrono::seconds(t)))); };
  // The limits are exact, without leeway. With "exp" 1000 a token passes at 999 and is refused at
  // 1000; with "nbf" 1000 it is refused at 999 and passes at 1000.
  if (c.ExpiresAt && now >= *c.ExpiresAt)
    return Refuse(kTokenExpired, "token is expired (exp " + when(*c.ExpiresAt) + ")");
  if (c.NotBefore && now < *c.NotBefore) {
    return Refuse(kTokenNotYetValid, "token is not valid yet (nbf " + when(*c.NotBefore) + ")");
  }
  // c refers to this same record, so the move has to follow its last use.
  return std::move(parsed->claims);
}

}  // namespace devserver
