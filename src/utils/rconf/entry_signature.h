// Signed manifest entries: the bytes a release key signs for one entry, the entry's "signature"
// field, and the Ed25519 keys a device trusts.
//
// What is signed: "tovra-entry-v1\n" + group name + "\n" + the canonical form of the entry object
// without its "signature", "binaryUrl" and "patches" keys. Where the bytes are fetched from may
// differ between mirrors; what they must be is pinned by the signed checksum.
//
// Canonical form of a JSON value as received: objects with their keys sorted by UTF-8 bytes (of a
// key given twice the last one counts, as in decoding), no white space, strings with only the
// escapes JSON requires (\" \\ \b \f \n \r \t, other control characters as \u00xx in lowercase),
// everything else as UTF-8, integers in decimal, true/false/null as such. A number with a fraction
// or an exponent has no canonical form: such an entry cannot be signed.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_strict.h"

namespace utils::rconf {

/// The prefix of every signed message; a new layout of the message gets a new prefix.
inline constexpr std::string_view kEntrySignatureDomain = "tovra-entry-v1\n";
inline constexpr size_t kEd25519SignatureSize = 64;

/// Canonical form of any JSON value.
base::Result<std::string> CanonicalJSON(const base::json::Value& value);
/// Canonical form of an entry object (JSON text) without the keys the signature leaves out.
base::Result<std::string> CanonicalEntry(std::string_view entryJSON);
/// The bytes signed for an entry of `group`.
base::Result<std::string> EntrySignedMessage(std::string_view group, std::string_view entryJSON);

/// A parsed "signature" value: "<keyid>:<base64 of the 64-byte signature>".
struct EntrySignature {
  std::string keyID;
  std::array<unsigned char, kEd25519SignatureSize> bytes{};
};
/// Parses the text of a "signature" value. A key id is letters, digits, "-", "_" and "."; the
/// signature is standard base64 with padding of exactly 64 bytes, in its one canonical spelling.
base::Result<EntrySignature> ParseEntrySignature(std::string_view text);
/// The text of a "signature" value.
std::string FormatEntrySignature(const EntrySignature& signature);

/// Standard base64 with padding.
std::string Base64Encode(std::string_view data);

/// Whether `id` can name a key: non-empty, letters, digits, "-", "_" and "." only.
bool IsValidKeyID(std::string_view id);

/// Why an entry is refused; kNone when its signature holds.
enum class SignatureFault { kNone, kUnsigned, kMalformed, kUnknownKey, kBadSignature };

struct SignatureVerdict {
  SignatureFault fault = SignatureFault::kNone;
  std::string keyID;   // when the field named one
  std::string detail;  // what is wrong, in a few words
  explicit operator bool() const { return fault == SignatureFault::kNone; }
};

/// The Ed25519 public keys of the trust directory, by key id. Immutable once loaded; copies share
/// the keys.
class TrustedKeys {
 public:
  TrustedKeys() = default;

  /// Reads every "<keyid>.pem" of `dir` (other names are ignored). A missing directory gives no
  /// keys; a key file that cannot be read or is not an Ed25519 public key (SubjectPublicKeyInfo
  /// PEM) is an error naming the file, as is a directory that cannot be listed.
  static base::Result<TrustedKeys> Load(const std::string& dir);
  /// Adds a key from its PEM text (tests and tools).
  base::Status Add(const std::string& keyID, std::string_view pem);

  bool empty() const { return keys_.empty(); }
  std::vector<std::string> ids() const;

  /// Checks `signatureField` (the raw JSON text of the entry's "signature" value, empty when the
  /// key is absent) over the entry `entryJSON` of `group`.
  SignatureVerdict VerifyEntry(std::string_view group, std::string_view entryJSON,
                               std::string_view signatureField) const;
  /// Ed25519 verification of `message` with the key `keyID` (false for an unknown key).
  bool Verify(const std::string& keyID, std::string_view message,
              const std::array<unsigned char, kEd25519SignatureSize>& signature) const;

 private:
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

/// An Ed25519 private key (PEM, PKCS#8 as `openssl genpkey -algorithm ed25519` writes it) for
/// signing entries.
class EntrySigner {
 public:
  static base::Result<EntrySigner> FromPEM(std::string_view pem, std::string keyID);
  static base::Result<EntrySigner> FromFile(const std::string& path, std::string keyID);

  const std::string& keyID() const { return keyID_; }
  /// The "signature" value for the entry `entryJSON` of `group`.
  base::Result<std::string> SignEntry(std::string_view group, std::string_view entryJSON) const;
  /// The public key as PEM (SubjectPublicKeyInfo), the form a trust directory holds.
  std::string PublicKeyPEM() const;

 private:
  std::string keyID_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace utils::rconf
