#include "framework/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace framework {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

base::Error sslError(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::NewError(std::string("cannot make the plugin's TLS certificate: ") + what + ": " + buf);
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

// A P-256 key's uncompressed public point and its private scalar, as they are written below.
constexpr size_t kPointSize = 65, kScalarSize = 32;

// The certificate's subject public key: id-ecPublicKey on P-256 and the key's point, written
// straight into the certificate. X509_set_pubkey would encode the key through OpenSSL's encoders
// and decode it back, a third of the certificate's cost.
bool setPublicKey(X509* cert, const unsigned char* point) {
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(kPointSize));
  if (!bits) return false;
  std::memcpy(bits, point, kPointSize);
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), bits, int(kPointSize)) != 1) {
    OPENSSL_free(bits);
    return false;
  }
  return true;
}

// The key as SEC 1's ECPrivateKey (RFC 5915), the form of PEM's "EC PRIVATE KEY": the version 1,
// the scalar, the curve prime256v1 and the point. For this one curve every length is fixed, so the
// DER is a template; OpenSSL's PEM_write_bio_PrivateKey would look its encoders up for it, which
// costs more than making the key.
bool privateKeyDER(EVP_PKEY* key, const unsigned char* point, std::string& der) {
  static const unsigned char kHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static const unsigned char kCurve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                         0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return false;
  unsigned char scalar[kScalarSize];
  bool ok = BN_bn2binpad(priv, scalar, sizeof scalar) == int(sizeof scalar);
  BN_clear_free(priv);
  if (ok) {
    der.assign(reinterpret_cast<const char*>(kHead), sizeof kHead);
    der.append(reinterpret_cast<const char*>(scalar), sizeof scalar);
    der.append(reinterpret_cast<const char*>(kCurve), sizeof kCurve);
    der.append(reinterpret_cast<const char*>(point), kPointSize);
  }
  OPENSSL_cleanse(scalar, sizeof scalar);
  return ok;
}

bool writePEM(const char* label, const std::string& der, std::string& out) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()), long(der.size())) <= 0)
    return false;
  out = bioString(bio.get());
  return true;
}

}  // namespace

void InitOpenSSL() {
  // Without the host's openssl.cnf: the plugin carries its own TLS policy (the protocol and checks
  // that its gRPC server and its API client set), the same on every host, and skips reading the
  // file at every start. The first initialisation decides; gRPC's and the client's later calls
  // change nothing.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // The random generator is NIST's Hash_DRBG on SHA-256 instead of OpenSSL's default CTR_DRBG on
  // AES-256: as strong (256 bits), and made without fetching a cipher from the provider first,
  // which was half of the key's cost at every start. The plugin draws few random bytes (keys,
  // nonces, idempotency keys), so the generator's speed per byte does not matter.
  RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256");
}

base::Error GenerateServerCertificate(ServerCertificate& out) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key");
  unsigned char point[kPointSize];
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &pointLen) !=
          1 ||
      pointLen != kPointSize || point[0] != 0x04)
    return sslError("public key");
  Cert cert(X509_new());
  if (!cert) return sslError("certificate");
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return sslError("serial");

  // Valid from a little before now, for clocks that disagree by a few seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 262980L * 3600L);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillbay"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!setPublicKey(cert.get(), point)) return sslError("public key");

  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"))
    return sslError("extensions");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("signature");

  int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0) return sslError("DER");
  std::string der(size_t(derLen), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  std::string keyDER;
  if (!privateKeyDER(key.get(), point, keyDER) || !writePEM("CERTIFICATE", der, out.certPEM) ||
      !writePEM("EC PRIVATE KEY", keyDER, out.keyPEM)) {
    OPENSSL_cleanse(keyDER.data(), keyDER.size());
    return sslError("PEM");
  }
  OPENSSL_cleanse(keyDER.data(), keyDER.size());
  std::string b64(size_t(4 * ((derLen + 2) / 3)) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), derLen);
  b64.resize(size_t(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  out.certBase64 = std::move(b64);
  return {};
}

}  // namespace framework
