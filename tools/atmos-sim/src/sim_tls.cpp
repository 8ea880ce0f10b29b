/*
 * Produces the PEM texts of a TLS identity, either generated with OpenSSL or read from two files.
 * Generation makes the CA key and its self-signed certificate first, because the server
 * certificate takes its issuer name and signature from them; PEM text is written last, and the CA
 * key is left out of the result. Keys and certificates sit in smart pointers, so they are released
 * when a failed check throws std::runtime_error halfway.
 */
#include "sim_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace atmossim {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// what names the step that failed and ends up in the message, as in "TLS identity: X509_sign
// failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS identity: ") + what + " failed");
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so ext is freed here in either case, and before the check
// that may throw.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "adding a certificate extension");
}

// A certificate for key, signed by issuerKey; a null issuer makes it self-signed.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, bool ca, X509* issuer,
                        EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr, "BN_bin2bn");
  // Writes into the certificate's own serial field and returns that same pointer, so asn must not
  // be freed. bn is a separate object and goes before the check can throw.
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  check(asn != nullptr, "serial number");

  // An hour back, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Ten years of 365 days, 315360000 seconds from now; leap days are not added.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("atmos-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Copies the name as it is now, so for a self-signed certificate O and CN must already be in it.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1,
        "X509_set_issuer_name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the key identifier extensions whose keys to use; a self-signed certificate
  // is its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (ca) {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Must precede the authority identifier, which is taken from the issuer's subject identifier;
  // for the CA that is the one added here.
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

  // The signature covers the fields set above, so it comes last. X509_sign returns the signature's
  // length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Takes over bio and frees it. data points into the bio's buffer, so the text is copied out first.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  return bioText(bio);
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio);
}

// Reads in binary mode, so the bytes stay as they are. An empty file gives an empty string, not an
// exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TlsIdentity makeTlsIdentity() {
  KeyPtr caKey = makeKey();
  CertPtr caCert = makeCertificate(caKey.get(), "atmos-sim test CA", true, nullptr, nullptr);
  KeyPtr serverKey = makeKey();
  CertPtr serverCert =
      makeCertificate(serverKey.get(), "localhost", false, caCert.get(), caKey.get());
  TlsIdentity id;
  id.certificatePem = certificatePem(serverCert.get());
  id.keyPem = keyPem(serverKey.get());
  id.caPem = certificatePem(caCert.get());
  return id;
}

// The PEM texts are not parsed here, nor is the key compared with the certificate; caPem stays
// empty.
TlsIdentity loadTlsIdentity(const std::string& certFile, const std::string& keyFile) {
  TlsIdentity id;
  id.certificatePem = readFile(certFile);
  id.keyPem = readFile(keyFile);
  return id;
}

}  // namespace atmossim
