// The device token: layout, claims, expiry and an HMAC-SHA256 signature checked independently.
#include "utils/rconf/jwt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_clock.h"
#include "support/jwt_verify.h"
#include "support/scoped_env.h"

namespace {

// Mints device tokens, mostly from scripted clock readings, and takes them apart again, so that
// the claims can be compared as exact JSON text. Split cuts a token at its dots and decodes the
// three parts, but keeps the first two in encoded form as well, because the signature covers that
// text. The expected signature is then recomputed by a separate HMAC helper from the test support
// code. The last test also supplies the signing key through the environment.
constexpr const char* kKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";

using testsupport::At;
using testsupport::SequenceClock;

// The first three members hold decoded bytes; signingInput stays encoded, with the dot between
// header and claims.
struct Token {
  std::string header, claims, signature, signingInput;
};

// For "aa.bb.cc", a is 2 and b is 5: the claims are the 2 characters from index 3, the signature
// starts at 6 and signingInput is "aa.bb". The checks are EXPECT because gtest's ASSERT macros
// need a function returning void.
Token Split(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  EXPECT_NE(b, std::string::npos) << token;
  EXPECT_EQ(token.find('='), std::string::npos) << "padding in " << token;
  return {testsupport::Base64URLDecode(token.substr(0, a)),
          testsupport::Base64URLDecode(token.substr(a + 1, b - a - 1)),
          testsupport::Base64URLDecode(token.substr(b + 1)), token.substr(0, b)};
}

TEST(Base64URL, EncodesWithoutPadding) {
  struct Case {
    std::string in, want;
  };
  // Input lengths 1 to 4 cover each possible remainder of the three-byte groups. The bytes fb ff
  // bf split into the six-bit values 62, 63, 62, 63, which reach both characters specific to the
  // URL alphabet.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"\xfb\xff\xbf", "-_-_"},
                                         {std::string("\0\0", 2), "AAA"}}) {
    EXPECT_EQ(utils::rconf::Base64URLEncode(c.in), c.want);
    EXPECT_EQ(testsupport::Base64URLDecode(c.want), c.in);
  }
}

TEST(GenerateToken, HeaderClaimsAndSignature) {
  // The third reading falls in the next second, so nbf comes out one higher than iat.
  SequenceClock clock({At(1700000000, 900), At(1700000000, 950), At(1700000001, 10)});
  auto token = utils::rconf::GenerateToken("dev-42", "SN0001", kKey, clock);
  ASSERT_TRUE(token) << token.error().Text();
  Token t = Split(*token);
  EXPECT_EQ(t.header, R"({"alg":"HS256","typ":"JWT"})");
  // Expiry is read first (now + 24 h), then issued-at, then not-before; all truncated to seconds.
  EXPECT_EQ(t.claims, R"({"device_id":"dev-42","device_sn":"SN0001","uid":0,"user_name":"edge-device","role":"device",)"
                      R"("iss":"edge-client","sub":"dev-42","exp":1700086400,"nbf":1700000001,"iat":1700000000})");
  // The signature is raw bytes, not hex text, hence the size of 32 checked next.
  EXPECT_EQ(t.signature, testsupport::HmacSha256(kKey, t.signingInput));
  EXPECT_EQ(t.signature.size(), 32u);
}

TEST(GenerateToken, ExpiryIsADayAfterIssueAcrossASecondBoundary) {
  SequenceClock sameSecond({At(1700000000, 100), At(1700000000, 200), At(1700000000, 300)});
  auto a = nlohmann::json::parse(Split(*utils::rconf::GenerateToken("d", "s", kKey, sameSecond)).claims);
  EXPECT_EQ(a["exp"].get<int64_t>() - a["iat"].get<int64_t>(), 86400);
  // The expiry comes from the first reading, 1700000000 + 86400, and iat from the second,
  // 1700000001, which leaves 86399.
  SequenceClock crossing({At(1700000000, 999), At(1700000001, 1), At(1700000001, 2)});
  auto b = nlohmann::json::parse(Split(*utils::rconf::GenerateToken("d", "s", kKey, crossing)).claims);
  EXPECT_EQ(b["exp"].get<int64_t>() - b["iat"].get<int64_t>(), 86399);
  // The real clock: one of the two.
  auto c = nlohmann::json::parse(Split(*utils::rconf::GenerateToken("d", "s", kKey)).claims);
  EXPECT_GE(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 86399);
  EXPECT_LE(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 86400);
}

TEST(GenerateToken, EmptyDeviceIDHasNoSubjectAndTextIsEscaped) {
  // A single reading serves all three claims: exp is 100 + 86400 = 86500.
  SequenceClock clock({At(100)});
  Token empty = Split(*utils::rconf::GenerateToken("", "", kKey, clock));
  EXPECT_EQ(empty.claims, R"({"device_id":"","device_sn":"","uid":0,"user_name":"edge-device","role":"device",)"
                          R"("iss":"edge-client","exp":86500,"nbf":100,"iat":100})");
  Token odd = Split(*utils::rconf::GenerateToken("a<b>&\"c\"", "序列号", kKey, clock));
  std::string prefix = R"({"device_id":"a\u003cb\u003e\u0026\"c\"","device_sn":"序列号")";
  EXPECT_EQ(odd.claims.substr(0, prefix.size()), prefix);
}

TEST(GenerateToken, KeyChangesOnlyTheSignature) {
  // Two clocks starting at the same instant keep the claims equal, so the key is the only
  // difference.
  SequenceClock c1({At(1700000000)}), c2({At(1700000000)});
  auto a = utils::rconf::GenerateToken("dev", "sn", kKey, c1);
  auto b = utils::rconf::GenerateToken("dev", "sn", "0123456789abcdef0123456789abcdef", c2);
  ASSERT_TRUE(a && b);
  Token ta = Split(*a), tb = Split(*b);
  EXPECT_EQ(ta.signingInput, tb.signingInput);
  EXPECT_NE(ta.signature, tb.signature);
  EXPECT_EQ(tb.signature, testsupport::HmacSha256("0123456789abcdef0123456789abcdef", tb.signingInput));
}

TEST(GenerateToken, EmptyKeyUsesTheConfiguredKeyAndFailsWithoutOne) {
  testsupport::ScopedEnv env;
  env.Set(utils::rconf::kSigningKeyEnv, kKey);
  // Equal readings allow the two tokens to be compared whole.
  SequenceClock c1({At(1700000000)}), c2({At(1700000000)});
  auto configured = utils::rconf::GenerateToken("dev", "sn", "", c1);
  auto explicitKey = utils::rconf::GenerateToken("dev", "sn", kKey, c2);
  ASSERT_TRUE(configured && explicitKey);
  EXPECT_EQ(*configured, *explicitKey);

  env.Unset(utils::rconf::kSigningKeyEnv);
  auto missing = utils::rconf::GenerateToken("dev", "sn", "");
  ASSERT_FALSE(missing);
  // The error text has to name the variable, so that the reader knows what to set.
  EXPECT_NE(missing.error().Text().find(utils::rconf::kSigningKeyEnv), std::string::npos) << missing.error().Text();
  env.Set(utils::rconf::kSigningKeyEnv, "");
  EXPECT_FALSE(utils::rconf::GenerateToken("dev", "sn", ""));
}

}  // namespace
