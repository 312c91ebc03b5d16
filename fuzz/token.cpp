// The device token check (what the development manifest server does with the bearer token): a
// token that verifies decodes to the same claims without its key and is refused under another key;
// base64url text that decodes is encoded back to text that decodes the same; a token made for any
// device id verifies and carries that id.
#include <chrono>
#include <string>

#include "devserver/token_verify.h"
#include "fuzz_common.h"

namespace {

class FixedClock final : public base::Clock {
 public:
  base::SysTime Now() const override { return std::chrono::system_clock::from_time_t(1767225600); }
};

const std::string kKey = "fuzz-signing-key";

bool PrintableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedClock clock;
  std::string_view text = fuzz::AsText(data, size);

  if (auto claims = devserver::VerifyToken(text, kKey, clock)) {
    auto unverified = devserver::DecodeTokenClaims(text);
    FUZZ_CHECK(unverified.has_value());
    FUZZ_CHECK(unverified->ToJSON() == claims->ToJSON());
    FUZZ_CHECK(!devserver::VerifyToken(text, "another-key", clock).has_value());
  } else {
    FUZZ_CHECK(!claims.error().Text().empty());
  }
  FUZZ_CHECK(!devserver::VerifyToken(text, "", clock).has_value());
  (void)devserver::DecodeTokenClaims(text);

  if (auto bytes = devserver::Base64URLDecode(text)) {
    const std::string encoded = utils::rconf::Base64URLEncode(*bytes);
    FUZZ_CHECK(encoded.size() == text.size());
    auto again = devserver::Base64URLDecode(encoded);
    FUZZ_CHECK(again.has_value() && *again == *bytes);
  }

  // The input as a device id and serial number: the token made for them verifies. Texts with a NUL
  // are refused by the reading side on purpose (they would cut paths and command lines short), and
  // no device id or serial number can hold one.
  if (text.find('\0') != std::string_view::npos) return 0;
  auto token = utils::rconf::GenerateToken(std::string(text), std::string(text), kKey, clock);
  FUZZ_CHECK(token.has_value());
  auto claims = devserver::VerifyToken(*token, kKey, clock);
  if (!claims) std::fprintf(stderr, "token %s refused: %s\n", token->c_str(), claims.error().Text().c_str());
  FUZZ_CHECK(claims.has_value());
  if (PrintableAscii(text)) FUZZ_CHECK(claims->DeviceID == text && claims->DeviceSN == text);
  return 0;
}
