// Certificates made at test time: a CA, a server certificate for 127.0.0.1 and localhost
// signed by it (or for the names a test gives), and a second CA that signed nothing, all
// written as PEM files.
#pragma once

#include <string>

namespace agent::testing {

struct TestPki {
  std::string caCert;           // the CA that signed serverCert
  std::string unrelatedCaCert;  // a CA that signed nothing here
  std::string serverCert;       // for IP 127.0.0.1 and DNS localhost
  std::string serverKey;
};

// The names the server certificate is for.
struct ServerNames {
  std::string commonName = "127.0.0.1";
  // subjectAltName as OpenSSL's configuration writes it; empty: the certificate has none.
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
};

// Writes ca.pem, unrelated-ca.pem, server.pem and server-key.pem into dir (over what is
// there: a new CA each time) and returns their paths. Aborts the test program if OpenSSL
// fails.
TestPki makeTestPki(const std::string& dir, const ServerNames& names = {});

}  // namespace agent::testing
