/*
 * Builds P-256 keys and X.509 certificates with OpenSSL, either self-signed as a CA or signed by
 * one. A certificate is first filled in unsigned, then given its extensions, and signed last,
 * because the signature covers everything before it. Issuing needs the CA's certificate for the
 * issuer name and its key for the signature. Keys and certificates are held by shared pointers
 * that free them through OpenSSL.
 */
#include "client/pki.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pki {
namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw std::runtime_error("cannot make a key");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject certificate must be in the context, since the "hash" value for the key identifier
  // is computed from its public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, so the extension is still freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> make(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long from,
                           long until, long serial) {
  X509* c = X509_new();
  // Versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), from);
  X509_gmtime_adj(X509_getm_notAfter(c), until);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a root does.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  return std::shared_ptr<X509>(c, X509_free);
}

}  // namespace

std::string Key::PEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
  // the BIO is freed.
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

Key NewCA(const std::string& name) {
  static long serial = 1;
  Key k;
  k.pkey = newKey();
  k.cert = make(name, k.pkey.get(), nullptr, nullptr, -3600, 86400, serial++);
  addExt(k.cert.get(), k.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(k.cert.get(), k.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(k.cert.get(), k.cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(k.cert.get(), k.pkey.get(), EVP_sha256());
  return k;
}

Key Issue(const Key& ca, const std::vector<std::string>& names, long validFrom, long validUntil) {
  static long serial = 1000;
  Key k;
  k.pkey = newKey();
  k.cert = make(names.empty() ? "nobody" : names[0], k.pkey.get(), ca.cert.get(), ca.pkey.get(), validFrom, validUntil,
                serial++);
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  // With no names the extension is left out, as an empty value would be rejected.
  if (!san.empty()) addExt(k.cert.get(), ca.cert.get(), NID_subject_alt_name, san);
  addExt(k.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(k.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(k.cert.get(), ca.pkey.get(), EVP_sha256());
  return k;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  char dir[] = "/tmp/qb-pki-XXXXXX";
  // mkdtemp replaces the X's in place, so dir must be a writable array.
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  std::string path = std::string(dir) + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is written before the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

}  // namespace pki
