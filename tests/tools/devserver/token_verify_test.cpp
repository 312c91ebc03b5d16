// The development server's check of the device token: base64url decoding, the refusals with their
// reasons, and claims read without a key. Tokens come from the agent's own signer.
#include "devserver/token_verify.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/jwt_verify.h"

namespace {

using devserver::Base64URLDecode;
using devserver::DecodeTokenClaims;
using devserver::VerifyToken;

// Shared by signing and verifying: apart from the deliberate mismatches, each token here is made
// with this key and checked with it. Sign passes the text to the HMAC as it stands, without
// reading it as hex.
constexpr const char* kKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";

using testsupport::At;
using testsupport::SequenceClock;

// Each row is checked from both sides: the agent's encoder must give the text and the test's own
// decoder must undo it, so a failure after those two points at the development server's decoder.
TEST(Base64URLDecode, ReversesTheEncoding) {
  struct Case {
    std::string in, want;
  };
  // One to four bytes cover each possible length of the last group. The bytes fb ff bf split into
  // the six-bit values 62, 63, 62, 63, which gives both characters special to this alphabet. The
  // zero bytes need an explicit length, since a plain literal would end at the first one.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"\xfb\xff\xbf", "-_-_"},
                                         {std::string("\0\0", 2), "AAA"}}) {
    EXPECT_EQ(utils::rconf::Base64URLEncode(c.in), c.want);
    EXPECT_EQ(testsupport::Base64URLDecode(c.want), c.in);
    auto back = Base64URLDecode(c.want);
    // Empty input must also give a value, an empty one, and not a failure.
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64URLDecode, RefusesOtherAlphabetsPaddingAndStrayBits) {
  // A lone "Z" holds six bits, too few for a byte. "Zh" would decode to "f" like "Zg", but h is
  // 33, so its unused low four bits are 0001 instead of zero; taking it would give one value two
  // spellings.
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zh", "+/+/", "Zm9v YQ", "Zm9v\n"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

// ---- verification -------------------------------------------------------------------------------

class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(int64_t seconds) : now_(At(seconds)) {}
  base::SysTime Now() const override { return now_; }

 private:
  base::SysTime now_;
};

// The HMAC covers the two encoded parts with the dot between them, not the raw JSON. Header and
// claims are taken verbatim, so a test can correctly sign content that is not even JSON.
std::string Sign(const std::string& header, const std::string& claims, const std::string& key) {
  std::string input = utils::rconf::Base64URLEncode(header) + "." + utils::rconf::Base64URLEncode(claims);
  return input + "." + utils::rconf::Base64URLEncode(testsupport::HmacSha256(key, input));
}

constexpr const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";

TEST(VerifyToken, AcceptsAFreshTokenAndReturnsItsClaims) {
  SequenceClock issued({At(1700000000)});
  auto token = utils::rconf::GenerateToken("dev-7", "SN-7", kKey, issued);
  ASSERT_TRUE(token);
  // The first and the last second of validity: the token expires 86400 s after issue, and the
  // refusal table shows that the expiry second itself is already too late.
  for (int64_t now : {int64_t{1700000000}, int64_t{1700000000 + 86399}}) {
    auto claims = VerifyToken(*token, kKey, FixedClock(now));
    ASSERT_TRUE(claims) << now << ": " << claims.error().Text();
    EXPECT_EQ(claims->DeviceID, "dev-7");
    EXPECT_EQ(claims->DeviceSN, "SN-7");
    EXPECT_EQ(claims->Subject, "dev-7");
    EXPECT_EQ(claims->Issuer, "edge-client");
    EXPECT_EQ(claims->UserName, "edge-device");
    EXPECT_EQ(claims->ExpiresAt, 1700086400);
    EXPECT_EQ(claims->NotBefore, 1700000000);
    // The text between the first and last dot, decoded, must equal ToJSON byte for byte, so field
    // order and formatting count as well as values.
    EXPECT_EQ(claims->ToJSON(), testsupport::Base64URLDecode(
                                    token->substr(token->find('.') + 1, token->rfind('.') - token->find('.') - 1)));
  }
}

TEST(VerifyToken, RefusesWithTheReason) {
  SequenceClock issued({At(1700000000)});
  std::string good = *utils::rconf::GenerateToken("dev", "sn", kKey, issued);
  std::string tampered = Sign(kHeader, R"({"device_id":"other","exp":1700086400})", kKey);
  // Keeps the changed header and claims but takes the last dot and signature from the good token.
  // The expiry still lies ahead at the time used, so only the signature can be the reason for
  // refusal.
  tampered = tampered.substr(0, tampered.rfind('.')) + good.substr(good.rfind('.'));
  struct Case {
    std::string name, token, key;
    int64_t now;
    // A reference to the server's own kind object, which makes Case copyable but not assignable.
    const base::ErrorKind& kind;
    std::string text;  // beginning of the error text
  };
  // Tokens built by Sign carry a valid signature, so their refusals come from the content. An
  // HMAC-SHA256 takes 43 characters; cutting 3 leaves 40, still decodable to 30 bytes, hence a bad
  // signature, while an added "=" fails in decoding and counts as malformed.
  for (const auto& c : std::vector<Case>{
           {"wrong key", good, "0123456789abcdef0123456789abcdef", 1700000001, devserver::kTokenBadSignature,
            "token signature is invalid"},
           {"claims changed", tampered, kKey, 1700000001, devserver::kTokenBadSignature, "token signature is invalid"},
           {"signature cut short", good.substr(0, good.size() - 3), kKey, 1700000001, devserver::kTokenBadSignature,
            "token signature is invalid"},
           {"expiry reached", good, kKey, 1700086400, devserver::kTokenExpired, "token is expired (exp "},
           {"long expired", good, kKey, 1800000000, devserver::kTokenExpired, "token is expired"},
           {"before nbf", Sign(kHeader, R"({"nbf":1700000100,"exp":1700086400})", kKey), kKey, 1700000099,
            devserver::kTokenNotYetValid, "token is not valid yet (nbf "},
           {"two parts", "abc.def", kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: want three parts"},
           {"four parts", good + ".x", kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: want three parts"},
           {"empty", "", kKey, 1700000001, devserver::kTokenMalformed, "token is malformed"},
           {"alg none", Sign(R"({"alg":"none"})", R"({"device_id":"d"})", kKey), kKey, 1700000001,
            devserver::kTokenMalformed, "token is malformed: signing algorithm \"none\" is not HS256"},
           {"header not JSON", Sign("HS256", "{}", kKey), kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: header is not a JSON object"},
           {"claims not JSON", Sign(kHeader, "device", kKey), kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: claims: "},
           {"exp as text", Sign(kHeader, R"({"exp":"tomorrow"})", kKey), kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: claims: json: cannot unmarshal string into Claims.exp"},
           {"padded signature", good + "=", kKey, 1700000001, devserver::kTokenMalformed,
            "token is malformed: signature: "},
       }) {
    auto r = VerifyToken(c.token, c.key, FixedClock(c.now));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << c.name << ": " << r.error().Text();
  }
}

TEST(VerifyToken, TimesAreCheckedOnlyWhenPresentAndAnEmptyKeyNeverVerifies) {
  // The uid is 2^64 - 1, which neither a signed 64-bit integer nor a double holds exactly. The
  // audience is a plain string here and must come back as a list of one.
  std::string timeless = Sign(kHeader, R"({"device_id":"d","aud":"server","uid":18446744073709551615})", kKey);
  auto claims = VerifyToken(timeless, kKey, FixedClock(1700000000));
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"server"});
  EXPECT_EQ(claims->Uid, UINT64_MAX);
  EXPECT_FALSE(claims->ExpiresAt);

  auto noKey = VerifyToken(timeless, "", FixedClock(1700000000));
  ASSERT_FALSE(noKey);
  // A key mismatch alone would also refuse this token; the different kind shows that an empty key
  // is reported as a case of its own.
  EXPECT_FALSE(noKey.error().Is(devserver::kTokenBadSignature));
}

TEST(DecodeTokenClaims, ReadsClaimsWithoutAKeyButNotMalformedTokens) {
  SequenceClock issued({At(1000)});
  // The call takes neither key nor clock, so a token signed with another key and issued at second
  // 1000 still gives its claims.
  auto claims = DecodeTokenClaims(*utils::rconf::GenerateToken("dev", "sn", "some other key", issued));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->DeviceID, "dev");
  EXPECT_EQ(claims->DeviceSN, "sn");
  EXPECT_TRUE(DecodeTokenClaims("x.y").error().Is(devserver::kTokenMalformed));
}

}  // namespace
