#include "support/test_cert.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testsupport {
namespace {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

base::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("EVP_EC_gen failed");
  return key;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

base::Result<CertPtr> NewCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                              long validFromSeconds = -3600) {
  CertPtr cert(X509_new());
  if (!cert) return base::Fail("X509_new failed");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCA) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return base::Fail("adding certificate extensions failed");
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return base::Fail("X509_sign failed");
  return cert;
}

template <typename F>
base::Status WritePem(const std::string& path, F&& write) {
  std::unique_ptr<FILE, Deleter<fclose>> f(std::fopen(path.c_str(), "w"));
  if (!f) return base::Fail("cannot create " + path);
  if (!write(f.get())) return base::Fail("cannot write " + path);
  return {};
}

}  // namespace

base::Result<TestCertificate> MakeTestCertificate(const std::string& dir, std::chrono::seconds validFrom) {
  auto caKey = NewKey();
  if (!caKey) return std::unexpected(caKey.error());
  auto ca = NewCert("tovra test CA", caKey->get(), nullptr, caKey->get(), true);
  if (!ca) return std::unexpected(ca.error());
  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  auto cert = NewCert("localhost", key->get(), ca->get(), caKey->get(), false, static_cast<long>(validFrom.count()));
  if (!cert) return std::unexpected(cert.error());

  TestCertificate out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  if (auto st = WritePem(out.caFile, [&](FILE* f) { return PEM_write_X509(f, ca->get()) == 1; }); !st)
    return std::unexpected(st.error());
  if (auto st =
          WritePem(out.certFile,
                   [&](FILE* f) { return PEM_write_X509(f, cert->get()) == 1 && PEM_write_X509(f, ca->get()) == 1; });
      !st)
    return std::unexpected(st.error());
  if (auto st = WritePem(
          out.keyFile,
          [&](FILE* f) { return PEM_write_PrivateKey(f, key->get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
      !st)
    return std::unexpected(st.error());
  return out;
}

}  // namespace testsupport
