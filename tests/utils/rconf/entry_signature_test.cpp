// The signed form of an entry, checked against independent implementations: Python's json module
// for the canonical form and Python's cryptography and the openssl command for Ed25519.
#include "utils/rconf/entry_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utils/rconf/config.h"

namespace {

using utils::rconf::CanonicalEntry;
using utils::rconf::EntrySignedMessage;
using utils::rconf::EntrySigner;
using utils::rconf::SignatureFault;
using utils::rconf::TrustedKeys;

// The private key of the README's worked example (RFC 8032's first test key).
constexpr const char* kExampleKey = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g
-----END PRIVATE KEY-----
)";
constexpr const char* kExamplePub = R"(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=
-----END PUBLIC KEY-----
)";

// Canonicalises an entry with Python's json module, independently of ours: keys sorted by their
// UTF-8 bytes, json.dumps for strings (ensure_ascii off: only the escapes JSON requires, control
// characters as lowercase \u00xx) and integers. With a key file it also signs the message with
// Python's cryptography and prints "<base64 signature>\n" before the canonical form.
constexpr const char* kPythonPeer = R"(
import base64, json, sys
def canon(v):
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ','.join(json.dumps(k, ensure_ascii=False) + ':' + canon(v[k]) for k in keys) + '}'
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, float):
        raise SystemExit('float')
    return json.dumps(v, ensure_ascii=False)
entry = json.loads(open(sys.argv[1], encoding='utf-8').read())
for k in ('signature', 'binaryUrl', 'patches'):
    entry.pop(k, None)
c = canon(entry).encode('utf-8')
if len(sys.argv) > 3:
    from cryptography.hazmat.primitives.serialization import load_pem_private_key
    key = load_pem_private_key(open(sys.argv[3], 'rb').read(), None)
    msg = b'tovra-entry-v1\n' + sys.argv[2].encode('utf-8') + b'\n' + c
    sys.stdout.write(base64.b64encode(key.sign(msg)).decode() + '\n')
sys.stdout.flush()
sys.stdout.buffer.write(c)
)";

struct PeerResult {
  std::string signature;  // empty without a key
  std::string canonical;
};

PeerResult RunPythonPeer(const testsupport::TempDir& dir, const std::string& entry, const std::string& group = "",
                         const std::string& keyFile = "") {
  std::string script = dir.Write("peer.py", kPythonPeer);
  std::string input = dir.Write("entry.json", entry);
  std::vector<std::string> args{script, input};
  if (!keyFile.empty()) args.insert(args.end(), {group, keyFile});
  auto r = testsupport::RunProgram("/usr/bin/python3", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  PeerResult out;
  if (keyFile.empty()) {
    out.canonical = r.out;
  } else {
    size_t nl = r.out.find('\n');
    out.signature = r.out.substr(0, nl);
    out.canonical = r.out.substr(nl + 1);
  }
  return out;
}

TrustedKeys ExampleKeys() {
  TrustedKeys keys;
  EXPECT_TRUE(keys.Add("release-2026", kExamplePub));
  return keys;
}

// Entries chosen for what a canonicaliser gets wrong: escapes, non-ASCII text and keys, key order by
// bytes (upper case before lower, "\u007f" and non-ASCII after them), nested objects and arrays,
// white space, duplicate keys, -0, integers beyond 53 bits, and the keys the signature leaves out.
const char* const kCanonicalCases[] = {
    R"({"appId":"edge","status":true,"size":1024,"serial":7,"binaryUrl":"http://127.0.0.1/x","signature":"k:x"})",
    R"({"starExec":"run \"x\" \\ \/ \b\f\n\r\t \u0001\u001f\u007f end","appId":"esc"})",
    R"({"appId":"\u00e9t\u00e9","version":"版本 😀 \ud83d\ude00","中":"1","é":2,"z":3,"Z":4,"\u007f":5,"a":null})",
    R"({"variableExec":{"b":"2","a":"\n","ü":"x","A":null,"ab":"","a b":"sp"},"appId":"nested","patches":[{"from":"x"}]})",
    // One entry written over two lines.
    (" { \"appId\" : \"first\" ,\n\t\"appId\":\"second\", \"hasGuard\" : false, \"size\": -0,"
     " \"x\": [1, {\"b\":1,\"a\":[]}, {}], \"big\": 123456789012345678901234567890 } "),
    R"({})",
};

TEST(EntryCanonicalForm, MatchesAnIndependentCanonicaliser) {
  testsupport::TempDir dir;
  for (const char* entry : kCanonicalCases) {
    auto ours = CanonicalEntry(entry);
    ASSERT_TRUE(ours) << entry << ": " << ours.error().Text();
    EXPECT_EQ(*ours, RunPythonPeer(dir, entry).canonical) << entry;
  }
}

TEST(EntryCanonicalForm, SpelledOutForOneEntry) {
  auto c = CanonicalEntry(
      R"({"status":true,"appId":"a\u0001\"é","variableExec":{"Z":"1","a":"2"},"size":-0,"binaryUrl":"u","patches":[]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(
      *c, "{\"appId\":\"a\\u0001\\\"\xC3\xA9\",\"size\":0,\"status\":true,\"variableExec\":{\"Z\":\"1\",\"a\":\"2\"}}");
  auto msg = EntrySignedMessage("apps", R"({"appId":"x"})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "tovra-entry-v1\napps\n{\"appId\":\"x\"}");
}

TEST(EntryCanonicalForm, RefusesWhatHasNoCanonicalForm) {
  for (const char* entry : {R"({"size":1.0})", R"({"v":{"n":1e3}})", R"([1])", R"({"a":)", "\"x\""}) {
    EXPECT_FALSE(CanonicalEntry(entry)) << entry;
  }
}

TEST(EntrySignature, IndependentSignaturesVerify) {
  testsupport::TempDir dir;
  std::string keyFile = dir.Write("release.key", kExampleKey);
  TrustedKeys keys = ExampleKeys();
  for (const char* entry : kCanonicalCases) {
    for (std::string group : {"apps", "工具组"}) {
      PeerResult peer = RunPythonPeer(dir, entry, group, keyFile);
      ASSERT_EQ(peer.signature.size(), 88u) << peer.signature;
      std::string field = "\"release-2026:" + peer.signature + "\"";
      auto verdict = keys.VerifyEntry(group, entry, field);
      EXPECT_TRUE(verdict) << entry << " " << verdict.detail;
      // The same signature on another group does not hold.
      EXPECT_EQ(keys.VerifyEntry(group + "x", entry, field).fault, SignatureFault::kBadSignature) << entry;
    }
  }
}

TEST(EntrySignature, OpensslCommandSignaturesVerifyAndOursVerifyThere) {
  testsupport::TempDir dir;
  std::string keyFile = dir.Write("release.key", kExampleKey);
  std::string pubFile = dir.Write("release.pub", kExamplePub);
  const std::string entry = R"({"appId":"tool","checksumSha256":"ab","status":true,"variableExec":{"P":"1"}})";
  auto msg = EntrySignedMessage("apps", entry);
  ASSERT_TRUE(msg);
  std::string msgFile = dir.Write("msg", *msg);
  std::string sigFile = dir.Path("sig");
  auto signedByOpenssl = testsupport::RunProgram(
      "/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", keyFile, "-in", msgFile, "-out", sigFile});
  ASSERT_EQ(signedByOpenssl.exitCode, 0) << signedByOpenssl.err;
  std::string sig = dir.Read("sig");
  ASSERT_EQ(sig.size(), 64u);
  TrustedKeys keys = ExampleKeys();
  EXPECT_TRUE(keys.VerifyEntry("apps", entry, "\"release-2026:" + utils::rconf::Base64Encode(sig) + "\""));

  // Ours, checked by openssl.
  auto signer = EntrySigner::FromPEM(kExampleKey, "release-2026");
  ASSERT_TRUE(signer) << signer.error().Text();
  auto field = signer->SignEntry("apps", entry);
  ASSERT_TRUE(field);
  auto parsed = utils::rconf::ParseEntrySignature(*field);
  ASSERT_TRUE(parsed);
  dir.Write("oursig", std::string(reinterpret_cast<const char*>(parsed->bytes.data()), parsed->bytes.size()));
  auto verified = testsupport::RunProgram(
      "/usr/bin/openssl",
      {"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pubFile, "-in", msgFile, "-sigfile", dir.Path("oursig")});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(signer->PublicKeyPEM(), kExamplePub);
}

TEST(EntrySignature, EveryRefusalNamesItsReason) {
  auto signer = EntrySigner::FromPEM(kExampleKey, "release-2026");
  ASSERT_TRUE(signer);
  const std::string entry =
      R"({"appId":"tool","checksumSha256":"aa","status":true,"starExec":"${APP_PATH} -p 1","variableExec":{"P":"1"},"serial":3})";
  auto good = signer->SignEntry("apps", entry);
  ASSERT_TRUE(good);
  const std::string goodField = "\"" + *good + "\"";
  const std::string b64 = good->substr(good->find(':') + 1);
  // Another key, trusted under another id.
  std::string otherPub;
  {
    testsupport::TempDir dir;
    auto gen = testsupport::RunProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir.Path("k")});
    ASSERT_EQ(gen.exitCode, 0);
    auto other = EntrySigner::FromFile(dir.Path("k"), "other");
    ASSERT_TRUE(other);
    otherPub = other->PublicKeyPEM();
  }
  TrustedKeys keys = ExampleKeys();
  ASSERT_TRUE(keys.Add("other", otherPub));
  std::string flipped = b64;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string nonCanonical = b64;  // the last character before "==" carries 4 unused bits
  nonCanonical[85] = nonCanonical[85] == 'A' ? 'B' : nonCanonical[85] ^ 1;

  struct Case {
    const char* name;
    std::string group, entry, field;
    SignatureFault fault;
    std::string keyID;
  };
  auto replace = [&](std::string from, std::string to) {
    std::string e = entry;
    e.replace(e.find(from), from.size(), to);
    return e;
  };
  const std::vector<Case> cases{
      {"good", "apps", entry, goodField, SignatureFault::kNone, "release-2026"},
      {"url and patches are not signed", "apps",
       replace("\"appId\"", "\"binaryUrl\":\"http://mirror/x\",\"patches\":[1],\"appId\""), goodField,
       SignatureFault::kNone, "release-2026"},
      {"same object, other layout", "apps", "{ \"serial\" : 3 ,\n" + replace(",\"serial\":3", "").substr(1), goodField,
       SignatureFault::kNone, "release-2026"},
      {"absent", "apps", entry, "", SignatureFault::kUnsigned, ""},
      {"null", "apps", entry, "null", SignatureFault::kUnsigned, ""},
      {"unknown key", "apps", entry, "\"nobody:" + b64 + "\"", SignatureFault::kUnknownKey, "nobody"},
      {"other key's id", "apps", entry, "\"other:" + b64 + "\"", SignatureFault::kBadSignature, "other"},
      {"flipped bit", "apps", entry, "\"release-2026:" + flipped + "\"", SignatureFault::kBadSignature, "release-2026"},
      {"checksum", "apps", replace("\"aa\"", "\"ab\""), goodField, SignatureFault::kBadSignature, "release-2026"},
      {"start command", "apps", replace("-p 1", "-p 2"), goodField, SignatureFault::kBadSignature, "release-2026"},
      {"variable", "apps", replace("\"P\":\"1\"", "\"P\":\"2\""), goodField, SignatureFault::kBadSignature,
       "release-2026"},
      {"serial", "apps", replace("\"serial\":3", "\"serial\":4"), goodField, SignatureFault::kBadSignature,
       "release-2026"},
      {"group", "tools", entry, goodField, SignatureFault::kBadSignature, "release-2026"},
      {"not a string", "apps", entry, "42", SignatureFault::kMalformed, ""},
      {"no key id", "apps", entry, "\"" + b64 + "\"", SignatureFault::kMalformed, ""},
      {"bad key id", "apps", entry, "\"a/b:" + b64 + "\"", SignatureFault::kMalformed, ""},
      {"no padding", "apps", entry, "\"release-2026:" + b64.substr(0, 86) + "\"", SignatureFault::kMalformed, ""},
      {"short", "apps", entry, "\"release-2026:AAAA\"", SignatureFault::kMalformed, ""},
      {"not base64", "apps", entry, "\"release-2026:" + std::string(86, '*') + "==\"", SignatureFault::kMalformed, ""},
      {"non-canonical base64", "apps", entry, "\"release-2026:" + nonCanonical + "\"", SignatureFault::kMalformed, ""},
      {"entry with a fraction", "apps", replace("\"serial\":3", "\"serial\":3.0"), goodField,
       SignatureFault::kMalformed, "release-2026"},
  };
  for (const Case& c : cases) {
    auto v = keys.VerifyEntry(c.group, c.entry, c.field);
    EXPECT_EQ(v.fault, c.fault) << c.name << ": " << v.detail;
    EXPECT_EQ(v.keyID, c.keyID) << c.name;
    EXPECT_EQ(v.detail.empty(), c.fault == SignatureFault::kNone) << c.name;
  }
}

TEST(TrustedKeysLoad, ReadsKeyFilesIgnoresOtherNamesRefusesNonEd25519) {
  testsupport::TempDir dir;
  auto none = TrustedKeys::Load(dir.Path("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  dir.Write("trust/release-2026.pem", kExamplePub);
  dir.Write("trust/README", "not a key");
  dir.Write("trust/bad name.pem", "not a key either");
  dir.Write("trust/old.pem.bak", "x");
  auto keys = TrustedKeys::Load(dir.Path("trust"));
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->ids(), std::vector<std::string>{"release-2026"});

  // Each of these must stop the start: a device must never believe it is protected when it is not.
  auto rsa = testsupport::RunProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "rsa", "-pkeyopt",
                                                          "rsa_keygen_bits:1024", "-out", dir.Path("rsa.key")});
  ASSERT_EQ(rsa.exitCode, 0);
  auto rsaPub = testsupport::RunProgram("/usr/bin/openssl", {"pkey", "-in", dir.Path("rsa.key"), "-pubout"});
  ASSERT_EQ(rsaPub.exitCode, 0);
  for (const std::string& bad : {rsaPub.out, std::string(kExampleKey), std::string("garbage\n"), std::string()}) {
    testsupport::TempDir d;
    d.Write("trust/release-2026.pem", kExamplePub);
    d.Write("trust/bad.pem", bad);
    auto loaded = TrustedKeys::Load(d.Path("trust"));
    ASSERT_FALSE(loaded) << bad;
    EXPECT_NE(loaded.error().Text().find(d.Path("trust/bad.pem")), std::string::npos) << loaded.error().Text();
  }
}

// The README's worked example: its key, entry, message and signature must agree with the code.
TEST(EntrySignature, ReadmeWorkedExampleHolds) {
  std::ifstream in(std::string(TOVRA_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string readme = ss.str();
  auto block = [&](const std::string& marker) {
    size_t at = readme.find("<!-- " + marker + " -->");
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos) return std::string();
    size_t open = readme.find("```", at);
    size_t start = readme.find('\n', open) + 1;
    size_t end = readme.find("```", start);
    return readme.substr(start, end - start);
  };
  std::string pub = block("example-public-key");
  std::string priv = block("example-private-key");
  std::string entry = block("example-entry");
  std::string message = block("example-message");
  std::string signature = block("example-signature");
  ASSERT_FALSE(entry.empty());
  // The message block shows the bytes as text: its lines are the message's lines.
  auto msg = EntrySignedMessage("apps", entry);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(*msg + "\n", message);
  auto signer = EntrySigner::FromPEM(priv, "release-2026");
  ASSERT_TRUE(signer) << signer.error().Text();
  EXPECT_EQ(signer->PublicKeyPEM(), pub);
  auto sig = signer->SignEntry("apps", entry);
  ASSERT_TRUE(sig);
  EXPECT_EQ("\"signature\": \"" + *sig + "\"\n", signature);
  TrustedKeys keys;
  ASSERT_TRUE(keys.Add("release-2026", pub));
  EXPECT_TRUE(keys.VerifyEntry("apps", entry, "\"" + *sig + "\""));
}

}  // namespace
