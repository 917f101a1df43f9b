#pragma once
// A certificate authority made at test time with the openssl command, and a
// server certificate it signs (tests/support/make-test-ca.sh) for localhost, the platform host names below
// localhost (OpenSSL does not match *.localhost, so they are listed too),
// 127.0.0.1 and ::1.

#include <string>

namespace orbika::testing {

struct TestCa {
  std::string ca_cert;      // PEM file of the CA certificate (use as SSL_CERT_FILE)
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of the server's private key
};

// Creates the files in `dir` (once per directory; later calls reuse them).
TestCa MakeTestCa(const std::string& dir);

}  // namespace orbika::testing
