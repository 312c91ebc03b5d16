// The signed-entry checks on hostile input. The input's first line is a "signature" value, the rest
// an entry object. Properties: a signature field that parses is formatted back to the same text; the
// canonical form of an entry is itself canonical (a fixed point) and parses to the same members; a
// verification never holds for a signature the trusted key did not make, and an entry the key signs
// verifies, in its own group only.
#include "utils/rconf/entry_signature.h"

#include <string>

#include "base/json_strict.h"
#include "fuzz_common.h"

namespace {

// RFC 8032's first test key: a fixed signer and its public key as the one trusted key.
constexpr const char* kPrivate = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g
-----END PRIVATE KEY-----
)";

struct Fixture {
  utils::rconf::EntrySigner signer;
  utils::rconf::TrustedKeys keys;
};

const Fixture& TheFixture() {
  static const Fixture* f = [] {
    auto signer = utils::rconf::EntrySigner::FromPEM(kPrivate, "k");
    FUZZ_CHECK(signer.has_value());
    auto* fx = new Fixture{std::move(*signer), {}};
    FUZZ_CHECK(fx->keys.Add("k", fx->signer.PublicKeyPEM()).has_value());
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fx = TheFixture();
  std::string_view text = fuzz::AsText(data, size);
  const size_t nl = text.find('\n');
  std::string_view field = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view entry = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  if (auto sig = utils::rconf::ParseEntrySignature(field)) {
    FUZZ_CHECK(utils::rconf::FormatEntrySignature(*sig) == field);
    FUZZ_CHECK(utils::rconf::IsValidKeyID(sig->keyID));
  }

  auto canonical = utils::rconf::CanonicalEntry(entry);
  if (canonical) {
    // Canonical text is canonical already; its signature leaves nothing out any more.
    auto again = utils::rconf::CanonicalEntry(*canonical);
    FUZZ_CHECK(again.has_value() && *again == *canonical);
    auto parsed = base::json::Parse(*canonical);
    FUZZ_CHECK(parsed.has_value() && parsed->kind() == base::json::Kind::kObject);

    auto made = fx.signer.SignEntry("g", entry);
    FUZZ_CHECK(made.has_value());
    const std::string quoted = "\"" + *made + "\"";
    FUZZ_CHECK(fx.keys.VerifyEntry("g", entry, quoted));
    FUZZ_CHECK(fx.keys.VerifyEntry("g", *canonical, quoted));
    FUZZ_CHECK(!fx.keys.VerifyEntry("h", entry, quoted));
  }
  // Whatever the field says, a verdict that holds names the trusted key and an entry that has a
  // canonical form; any other names its reason.
  auto verdict = fx.keys.VerifyEntry("g", entry, field);
  if (verdict) {
    FUZZ_CHECK(verdict.keyID == "k");
    FUZZ_CHECK(canonical.has_value());
  } else {
    FUZZ_CHECK(!verdict.detail.empty());
  }
  return 0;
}
