/*
 * Builds X.509 certificates and keys with OpenSSL and hands them out as PEM, DER and digests.
 * make_cert picks a key type and an issuer, make_x509 fills in and signs the certificate, and
 * describe turns the OpenSSL objects into plain bytes that outlive them. load_cert goes through
 * describe too, but starts from PEM files. The test root and the RSA certificate are each made
 * once per process behind a once_flag, so their first use may come from several threads.
 */
#include "test_certs.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "build_settings.h"

namespace ov::test {

namespace {

// Being noreturn lets callers treat a failed check as the end of the path, as keys_dir_cert does
// in a build without keys.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey make_key(CertKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case CertKind::P384:
      k = EVP_EC_gen("P-384");
      break;
    case CertKind::Rsa:
      k = EVP_RSA_gen(2048);
      break;
    default:
      k = EVP_EC_gen("P-256");
      break;
  }
  if (!k) fail("key generation");
  // The conversion format changes only how the public point is encoded, 33 bytes instead of 65, so
  // it has to be set before the key is put into a certificate.
  if (kind == CertKind::P256Compressed &&
      EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed") != 1)
    fail("compressed point");
  return Pkey(k);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" is computed from the subject's
  // public key, and "keyid" is taken from the issuer's.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed in name, and the caller then passes the same key
// as key and signer. The two times are offsets in seconds from now, so -86400 means valid since
// yesterday. san is read only when ca is false, which is why the root may pass null.
Cert make_x509(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, const char* san, bool ca, long not_before,
               long not_after) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 DER bytes; a set bit would call for an extra
  // leading zero byte to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  // This needs the public key set above, and it comes before the authority key identifier because
  // a self-signed certificate looks up that id in itself.
  add_ext(x, iss, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, iss, NID_authority_key_identifier, "keyid");
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, iss, NID_ext_key_usage, "serverAuth");
    add_ext(x, iss, NID_subject_alt_name, san);
  }
  // The signature covers all the fields and extensions, so it comes last; a change after it would
  // make the certificate invalid.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

TestCert describe(EVP_PKEY* key, X509* x) {
  TestCert t;
  t.key_pem = key_pem(key);
  t.cert_pem = cert_pem(x);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself, so it is released with OPENSSL_free and
  // the pointer is reset before the second call.
  int n = i2d_X509(x, &der);
  t.cert_der.assign(der, der + n);
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  t.spki_der.assign(der, der + n);
  OPENSSL_free(der);
  SHA256(t.spki_der.data(), t.spki_der.size(), t.spki_sha256.data());
  // An uncompressed P-256 key has 26 bytes of DER header and then a 65-byte point starting with
  // 0x04, 91 in all. A compressed one has 26 + 33 = 59 bytes, so it fails the test and its pin
  // stays zero, as do those of P-384 and RSA keys.
  if (t.spki_der.size() == 91 && t.spki_der[26] == 0x04) SHA256(t.spki_der.data() + 26, 65, t.pin.data());
  return t;
}

struct Root {
  Pkey key;
  Cert cert;
  std::string pem;
};

Root& root() {
  static std::once_flag once;
  static Root r;
  std::call_once(once, [] {
    r.key = make_key(CertKind::P256);
    r.cert = make_x509(r.key.get(), r.key.get(), nullptr, "ovclient test root", nullptr, true, -86400, 86400L * 3650);
    r.pem = cert_pem(r.cert.get());
  });
  return r;
}

const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("can't read a key file");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const std::string& test_root_pem() { return root().pem; }

TestCert make_cert(CertKind kind) {
  if (kind == CertKind::Rsa) {
    // RSA keys are slow to make; one per process serves every test.
    static std::once_flag once;
    static TestCert rsa;
    std::call_once(once, [] {
      Pkey k = make_key(CertKind::Rsa);
      Cert c = make_x509(k.get(), k.get(), nullptr, "127.0.0.1", kLoopbackNames, false, -86400, 86400L * 365);
      rsa = describe(k.get(), c.get());
    });
    return rsa;
  }
  Pkey key = make_key(kind);
  Cert c;
  switch (kind) {
    case CertKind::ExpiredOther:
      // Valid from 30 days ago until yesterday, so it has expired however soon it is used.
      c = make_x509(key.get(), key.get(), nullptr, "other.example", "DNS:other.example", false, -86400L * 30, -86400);
      break;
    case CertKind::UnderTestRoot:
      c = make_x509(key.get(), root().key.get(), root().cert.get(), "127.0.0.1", kLoopbackNames, false, -86400,
                    86400L * 365);
      break;
    default:
      c = make_x509(key.get(), key.get(), nullptr, "127.0.0.1", kLoopbackNames, false, -86400, 86400L * 365);
      break;
  }
  return describe(key.get(), c.get());
}

TestCert load_cert(const std::filesystem::path& key_file, const std::filesystem::path& cert_file) {
  std::string kp = read_file(key_file), cp = read_file(cert_file);
  BIO* kb = BIO_new_mem_buf(kp.data(), static_cast<int>(kp.size()));
  Pkey key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  BIO* cb = BIO_new_mem_buf(cp.data(), static_cast<int>(cp.size()));
  Cert cert(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  if (!key || !cert) fail("unreadable key or certificate");
  TestCert t = describe(key.get(), cert.get());
  // The file texts replace the PEM that describe wrote again, so anything else in the files, such
  // as further certificates after the first, is kept.
  t.key_pem = kp;
  t.cert_pem = cp;
  return t;
}

TestCert keys_dir_cert() {
#ifdef OV_TEST_KEYS_DIR
  std::filesystem::path dir = OV_TEST_KEYS_DIR;
  return load_cert(dir / "host.key", dir / "host.crt");
#else
  fail("this build has no test keys");
#endif
}

}  // namespace ov::test
