// Certificates made at test time: a CA, a server certificate for 127.0.0.1 and localhost
// signed by it, and a second CA that signed nothing, all written as PEM files.
#pragma once

#include <string>

namespace agent::testing {

struct TestPki {
  std::string caCert;           // the CA that signed serverCert
  std::string unrelatedCaCert;  // a CA that signed nothing here
  std::string serverCert;       // for IP 127.0.0.1 and DNS localhost
  std::string serverKey;
};

// Writes ca.pem, unrelated-ca.pem, server.pem and server-key.pem into dir and returns
// their paths. Aborts the test program if OpenSSL fails.
TestPki makeTestPki(const std::string& dir);

}  // namespace agent::testing
