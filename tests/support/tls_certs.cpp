#include "support/tls_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace agent::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "making test certificates: %s failed\n", what);
    std::abort();
  }
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid" are not literal: OpenSSL computes them from the subject and
  // issuer certificates in this context.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so ext still belongs to this function.
  X509_EXTENSION_free(ext);
}

// A certificate for key under commonName, signed by issuerKey (issuer == nullptr: self-signed).
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
             const std::string& altNames = "") {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(bn);

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Agent tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");

  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!altNames.empty()) {
      addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    }
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Modes as an operator would set them whatever the umask: the agent refuses a CA file
// that others may write.
void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a certificate file");
  check(PEM_write_X509(f, cert) == 1, "PEM_write_X509");
  // fclose flushes the buffer, so a full disk may show up only here.
  check(std::fclose(f) == 0, "writing a certificate file");
  check(::chmod(path.c_str(), 0644) == 0, "chmod of a certificate file");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a key file");
  // No cipher and no passphrase callback: the key is written unencrypted and can be loaded without
  // a prompt.
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
  check(std::fclose(f) == 0, "writing a key file");
  check(::chmod(path.c_str(), 0600) == 0, "chmod of a key file");
}

}  // namespace

TestPki makeTestPki(const std::string& dir, const ServerNames& names) {
  TestPki pki{dir + "/ca.pem", dir + "/unrelated-ca.pem", dir + "/server.pem",
              dir + "/server-key.pem"};

  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Agent Test CA", nullptr, caKey.get(), true);
  Key unrelatedKey = newKey();
  Cert unrelated =
      newCert(unrelatedKey.get(), "Unrelated Test CA", nullptr, unrelatedKey.get(), true);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), names.commonName.c_str(), ca.get(), caKey.get(), false,
                        names.altNames);

  writeCert(pki.caCert, ca.get());
  writeCert(pki.unrelatedCaCert, unrelated.get());
  writeCert(pki.serverCert, server.get());
  writeKey(pki.serverKey, serverKey.get());
  return pki;
}

}  // namespace agent::testing
