/*
 * Makes a P-256 key and a self-signed certificate in memory, takes the certificate's SHA-256
 * fingerprint, and loads both into a TLS server context. The steps depend on their order: the
 * names and extensions go in before the signature, and the fingerprint is taken from the signed
 * certificate. Any reported failure returns nullptr with *error set, and the key and certificate
 * free themselves through the deleters.
 */
#include "tls.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "kiv/net/tls_conn.h"
#include "util.h"

namespace devservice {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::shared_ptr<SSL_CTX> MakeServerTLS(std::string* fingerprint, std::string* error) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) {
    *error = "cannot make a key for the tunnel server certificate";
    return nullptr;
  }
  std::string serial = RandomBytes(16);
  // Clearing the top bit keeps the number to 16 bytes in DER, which would put a zero byte before a
  // leading 0x80 or above; 0xff becomes 0x7f.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vorlo-devservice"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    *error = "cannot sign the tunnel server certificate";
    return nullptr;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &md_len);
  *fingerprint = vorlo::HexEncode(std::string_view(reinterpret_cast<char*>(md), md_len));

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    *error = "cannot make the tunnel server's TLS context";
    return nullptr;
  }
  SSL_CTX* native = ctx.get();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  kiv::PreferFastCiphers(native);
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    *error = "cannot load the tunnel server certificate";
    return nullptr;
  }
  return ctx;
}

}  // namespace devservice
