/*
 * Turns a JSON entry into one fixed byte string and signs or checks those bytes with Ed25519
 * through OpenSSL. Signer and verifier both build the message with EntrySignedMessage, so a change
 * to the canonical form or the message layout affects both at once and makes existing signatures
 * fail. On the checking side, TrustedKeys must be filled by Load or Add before VerifyEntry, which
 * parses the field, looks up the key, rebuilds the message and compares. Failures come back as
 * results or verdicts, and the OpenSSL error queue is emptied on the way so that one call's errors
 * do not show up in the next.
 */
#include "utils/rconf/entry_signature.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace utils::rconf {
namespace json = base::json;

namespace {

// A character's position here is its 6-bit value, which lets encoding index the string and
// decoding search it.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 64 bytes: 21 groups of three and one byte left, so 86 characters and "==".
constexpr size_t kSignatureBase64Size = 88;

void AppendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends to `out` as it walks the value, so after a failure `out` holds a partial text that
// callers must drop. `topLevelEntry` is passed as false on each recursive call: a "signature" or
// "patches" key nested deeper stays in the output and is covered by the signature.
base::Status AppendCanonical(std::string& out, const json::Value& v, bool topLevelEntry) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool: out += v.raw(); return {};
    case json::Kind::kNumber: {
      std::string_view raw = v.raw();
      // The number is judged and copied as text, never converted, so an integer wider than 64 bits
      // keeps all its digits. 1.0 and 1e3 are refused even though their values are whole.
      if (raw.find_first_of(".eE") != std::string_view::npos)
        return base::Fail("数值 " + std::string(raw) + " 不是整数，没有规范形式");
      // -0 is the integer 0.
      out += raw == "-0" ? std::string_view("0") : raw;
      return {};
    }
    case json::Kind::kString: AppendCanonicalString(out, v.String()); return {};
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.Elements()) {
        if (!first) out += ',';
        first = false;
        if (auto st = AppendCanonical(out, e, false); !st) return st;
      }
      out += ']';
      return {};
    }
    case json::Kind::kObject: {
      // std::string orders by unsigned bytes: the UTF-8 byte order. A later duplicate replaces an
      // earlier one, as when the entry is decoded.
      std::map<std::string, json::Value> members;
      for (json::Member& m : v.Members()) {
        if (topLevelEntry && (m.key == "signature" || m.key == "binaryUrl" || m.key == "patches")) continue;
        members.insert_or_assign(std::move(m.key), m.value);
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, key);
        out += ':';
        if (auto st = AppendCanonical(out, value, false); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// Takes the oldest queued error, normally the root cause, and drops the rest so that a later
// failure is not reported with a stale reason.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A null key is fine here: the pointer tests false, which is how callers detect a failed PEM read,
// and EVP_PKEY_free ignores null.
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

// Only the input stream is checked after the copy, because an empty file sets the fail bit on
// `ss`. Such a file therefore yields an empty string and is refused later by the PEM parser.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "打开 " + path + " 失败"));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("读取 " + path + " 失败");
  return ss.str();
}

}  // namespace

// Keeps every key, including a top-level "signature"; CanonicalEntry is the variant that leaves
// keys out.
base::Result<std::string> CanonicalJSON(const json::Value& value) {
  std::string out;
  if (auto st = AppendCanonical(out, value, false); !st) return std::unexpected(st.error());
  return out;
}

base::Result<std::string> CanonicalEntry(std::string_view entryJSON) {
  auto v = json::Parse(entryJSON);
  if (!v) return std::unexpected(v.error());
  if (v->kind() != json::Kind::kObject) return base::Fail("条目不是 JSON 对象");
  std::string out;
  if (auto st = AppendCanonical(out, *v, true); !st) return std::unexpected(st.error());
  return out;
}

// Group "core" with entry {"b":1,"a":"x","signature":"k:..."} gives the domain prefix, then core,
// a newline and {"a":"x","b":1}. Because the group is part of the message, a signature made for
// one group does not verify for another. The canonical form has no raw newline, so the last
// newline in the message is the one that ends the group.
base::Result<std::string> EntrySignedMessage(std::string_view group, std::string_view entryJSON) {
  auto canonical = CanonicalEntry(entryJSON);
  if (!canonical) return canonical;
  std::string message;
  message.reserve(kEntrySignatureDomain.size() + group.size() + 1 + canonical->size());
  message.append(kEntrySignatureDomain).append(group).append("\n").append(*canonical);
  return message;
}

// Excluding ":" keeps the split in ParseEntrySignature unambiguous, and excluding "/" keeps
// "<id>.pem" a plain file name. The explicit ranges do not depend on the locale.
bool IsValidKeyID(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) | static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over. They are padded with zero bits and "=" fills the group to four
  // characters: the single byte 0x4D gives indexes 19 and 16, so "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<EntrySignature> ParseEntrySignature(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("缺少 \"<keyid>:\" 前缀");
  EntrySignature sig;
  sig.keyID = std::string(text.substr(0, colon));
  if (!IsValidKeyID(sig.keyID)) return base::Fail("密钥标识 \"" + sig.keyID + "\" 不合法");
  std::string_view b64 = text.substr(colon + 1);
  // The size test has to come first, since substr(86) throws on a shorter text.
  if (b64.size() != kSignatureBase64Size || b64.substr(86) != "==")
    return base::Fail("签名不是 64 字节的标准 base64（带填充）");
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits and a byte is taken once 8 are there, so `bits` runs 6, 4, 2, 0 and
  // repeats. The 86 characters carry 516 bits: 64 bytes, exactly filling the array, and 4 bits
  // left for the check below. Bits already used stay in `acc` until they shift out at the top; the
  // 0xff mask hides them.
  for (char c : b64.substr(0, 86)) {
    size_t d = kBase64Alphabet.find(c);
    if (d == std::string_view::npos) return base::Fail("签名含有 base64 以外的字符");
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Only one spelling per signature: the bits past the last byte must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return base::Fail("签名的 base64 不是规范形式");
  std::copy(bytes.begin(), bytes.end(), sig.bytes.begin());
  return sig;
}

std::string FormatEntrySignature(const EntrySignature& signature) {
  return signature.keyID + ":" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(signature.bytes.data()), signature.bytes.size()));
}

// Stops at the first bad key file, so a caller gets the whole set or an error, never a partial
// one. An empty `dir` counts as no keys, like a missing directory.
base::Result<TrustedKeys> TrustedKeys::Load(const std::string& dir) {
  TrustedKeys keys;
  if (dir.empty()) return keys;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return keys;
    return base::Fail(base::Error::FromErrno(errno, "读取信任目录 " + dir + " 失败"));
  }
  // Names are gathered first so that the directory is closed before the early returns in the loop
  // that reads the files.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".pem")) continue;
    // "release.pem" is tested as "release". A bare ".pem" leaves an empty id and is skipped, where
    // Add would have returned an error.
    if (!IsValidKeyID(name.substr(0, name.size() - 4))) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the file named in an error the same on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir;
    path.append("/").append(name);
    auto pem = ReadSmallFile(path);
    if (!pem) return base::FailWrap("读取信任密钥失败", pem.error());
    if (auto st = keys.Add(name.substr(0, name.size() - 4), *pem); !st)
      return base::FailWrap("信任目录中的 " + path + " 不是 Ed25519 公钥", st.error());
  }
  return keys;
}

base::Status TrustedKeys::Add(const std::string& keyID, std::string_view pem) {
  if (!IsValidKeyID(keyID)) return base::Fail("密钥标识 \"" + keyID + "\" 不合法");
  // The BIO reads straight from `pem` without copying it, so the text must outlive `bio`. The
  // length is passed, so no terminating zero is needed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Fail(OpenSSLError());
  auto key = OwnKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("不是 PEM 格式的公钥（" + OpenSSLError() + "）");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return base::Fail("密钥类型不是 Ed25519");
  // Reached only after all checks, so a failed Add leaves the set unchanged. An id already present
  // gets the new key, while earlier copies of this object keep the old one.
  keys_[keyID] = std::move(key);
  return {};
}

std::vector<std::string> TrustedKeys::ids() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& [id, key] : keys_) out.push_back(id);
  return out;
}

bool TrustedKeys::Verify(const std::string& keyID, std::string_view message,
                         const std::array<unsigned char, kEd25519SignatureSize>& signature) const {
  auto it = keys_.find(keyID);
  if (it == keys_.end()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; for the same reason the
  // whole message goes through one EVP_DigestVerify call instead of updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, it->second.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  // A mismatch gives 0 and other errors may be negative, so only exactly 1 counts as verified.
  return ok == 1;
}

// The signature comes only from `signatureField`; one inside `entryJSON` is dropped when the
// message is built, so the caller must pass the value belonging to this entry. The checks run from
// cheap to costly and the first failure decides the fault.
SignatureVerdict TrustedKeys::VerifyEntry(std::string_view group, std::string_view entryJSON,
                                          std::string_view signatureField) const {
  SignatureVerdict verdict;
  auto fault = [&](SignatureFault f, std::string detail) {
    verdict.fault = f;
    verdict.detail = std::move(detail);
    return verdict;
  };
  if (signatureField.empty() || signatureField == "null") return fault(SignatureFault::kUnsigned, "缺少签名");
  auto value = json::Parse(signatureField);
  if (!value || value->kind() != json::Kind::kString) return fault(SignatureFault::kMalformed, "签名字段不是字符串");
  auto sig = ParseEntrySignature(value->String());
  if (!sig) return fault(SignatureFault::kMalformed, "签名字段格式错误：" + sig.error().Text());
  // Set before the key lookup so that verdicts for an unknown key or a bad signature still name
  // the key.
  verdict.keyID = sig->keyID;
  // Verify returns false for an unknown key too; this separate lookup is what tells kUnknownKey
  // from kBadSignature.
  if (!keys_.contains(sig->keyID)) return fault(SignatureFault::kUnknownKey, "密钥不受信任");
  auto message = EntrySignedMessage(group, entryJSON);
  if (!message) return fault(SignatureFault::kMalformed, "条目没有规范形式：" + message.error().Text());
  if (!Verify(sig->keyID, *message, sig->bytes)) return fault(SignatureFault::kBadSignature, "签名验证失败");
  return verdict;
}

// The id is only checked for its form. Nothing ties it to the key, so it must match the name under
// which verifiers hold the public half.
base::Result<EntrySigner> EntrySigner::FromPEM(std::string_view pem, std::string keyID) {
  if (!IsValidKeyID(keyID)) return base::Fail("密钥标识 \"" + keyID + "\" 不合法");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Fail(OpenSSLError());
  auto key = OwnKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("不是 PEM 格式的私钥（" + OpenSSLError() + "）");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return base::Fail("私钥类型不是 Ed25519");
  EntrySigner signer;
  signer.keyID_ = std::move(keyID);
  signer.key_ = std::move(key);
  return signer;
}

base::Result<EntrySigner> EntrySigner::FromFile(const std::string& path, std::string keyID) {
  auto pem = ReadSmallFile(path);
  if (!pem) return std::unexpected(pem.error());
  auto signer = FromPEM(*pem, std::move(keyID));
  // Only key errors get the path added here; ReadSmallFile already puts it in its own messages.
  if (!signer) return base::FailWrap(path, signer.error());
  return signer;
}

base::Result<std::string> EntrySigner::SignEntry(std::string_view group, std::string_view entryJSON) const {
  auto message = EntrySignedMessage(group, entryJSON);
  if (!message) return message;
  EntrySignature sig;
  sig.keyID = keyID_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // `len` goes in as the buffer's capacity and comes back as the number of bytes written, which
  // must be all 64.
  size_t len = sig.bytes.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.bytes.data(), &len, reinterpret_cast<const unsigned char*>(message->data()),
                     message->size()) != 1 ||
      len != sig.bytes.size()) {
    return base::Fail("签名失败：" + OpenSSLError());
  }
  return FormatEntrySignature(sig);
}

// Returns an empty string on failure. `data` points into memory owned by the BIO, so the text is
// copied into the result before `bio` is freed.
std::string EntrySigner::PublicKeyPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace utils::rconf
