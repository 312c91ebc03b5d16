// Certificates made at test time for HTTPS tests: a fresh CA and a server certificate it signed,
// valid for "localhost", 127.0.0.1 and ::1, written as PEM files into a directory.
#pragma once

#include <string>

#include "base/error.h"

namespace testsupport {

struct TestCertificate {
  std::string caFile;    // the CA certificate: trust this one (e.g. SSL_CERT_FILE)
  std::string certFile;  // the server certificate followed by the CA certificate
  std::string keyFile;   // the server's private key
};

/// Writes "ca.pem", "cert.pem" and "key.pem" into `dir` (which must exist). Every call makes new
/// keys, so two calls give two CAs that do not trust each other.
base::Result<TestCertificate> MakeTestCertificate(const std::string& dir);

}  // namespace testsupport
