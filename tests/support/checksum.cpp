/*
 * Digests the data in one OpenSSL call, then writes each digest byte as two hex digits, high half
 * first: 0xa3 becomes a3.
 */
#include "support/checksum.h"

#include <openssl/evp.h>

namespace testsupport {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

}  // namespace testsupport
