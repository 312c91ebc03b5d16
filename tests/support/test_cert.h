// Certificates made at test time for HTTPS tests: a fresh CA and a server certificate it signed,
// valid for "localhost", 127.0.0.1 and ::1, written as PEM files into a directory.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace testsupport {

struct TestCertificate {
  std::string caFile;    // the CA certificate: trust this one (e.g. SSL_CERT_FILE)
  std::string certFile;  // the server certificate followed by the CA certificate
  std::string keyFile;   // the server's private key
};

/// Writes "ca.pem", "cert.pem" and "key.pem" into `dir` (which must exist). Every call makes new
/// keys, so two calls give two CAs that do not trust each other. The server certificate is valid
/// from `validFrom` after now (the default: an hour ago; a positive value: not yet valid).
base::Result<TestCertificate> MakeTestCertificate(const std::string& dir,
                                                  std::chrono::seconds validFrom = std::chrono::seconds(-3600));

}  // namespace testsupport
