// The plugin's own certificate: what go-plugin's client checks of it (localhost, CA, server
// authentication, a positive serial, a validity that began a little before now), that it is signed
// by the key beside it, and the handshake's base64 of its DER without padding.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

#include "framework/tls.h"

namespace framework {
namespace {

TEST(ServerCertificate, IsWhatGoPluginsClientTrusts) {
  InitOpenSSL();
  ServerCertificate c;
  ASSERT_FALSE(GenerateServerCertificate(c));

  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(c.certPEM.data(), int(c.certPEM.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(c.keyPEM.data(), int(c.keyPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(cert && key);

  // The key is the certificate's, and signed it: it verifies as its own root.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_EC);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                     BN_free);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_FALSE(BN_is_zero(serial.get()));
  std::time_t now = std::time(nullptr);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), -1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert.get()), &now), 1);

  // The handshake field: the same certificate's DER, in base64 without padding.
  EXPECT_EQ(c.certBase64.find('='), std::string::npos);
  std::string b64 = c.certBase64;
  while (b64.size() % 4) b64 += '=';
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  ASSERT_GT(n, 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> fromLine(d2i_X509(nullptr, &p, n), X509_free);
  ASSERT_TRUE(fromLine);
  EXPECT_EQ(X509_cmp(fromLine.get(), cert.get()), 0);

  // Every start makes a new key.
  ServerCertificate again;
  ASSERT_FALSE(GenerateServerCertificate(again));
  EXPECT_NE(again.keyPEM, c.keyPEM);
}

}  // namespace
}  // namespace framework
