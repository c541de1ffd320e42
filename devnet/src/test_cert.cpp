// Certificates for TLS tests: a throw-away authority and a server certificate it signs.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "devnet/src/test_server.h"

namespace zv::devnet {

namespace {

// One deleter overloaded per OpenSSL type lets the same Ptr alias free each handle with its own
// function; unique_ptr skips the call for null.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Turns an OpenSSL failure into an exception; handles held in a Ptr are freed as it unwinds.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Ptr<EVP_PKEY> make_key() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context supplies the certificates a textual value may refer to: "hash" is computed from the
// public key of cert, so that key must be set first. X509_add_ext stores a copy, hence the free of
// ext, and -1 appends.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority: subject and issuer names match and the CA
// extensions are added. With an issuer but a null issuer_key, the signature is made with the
// certificate's own key, so the caller has to sign again.
Ptr<X509> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                    long serial) {
  Ptr<X509> cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (!issuer) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string to_pem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string key_to_pem(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

}  // namespace

TestCertificate TestCertificate::generate(const std::vector<std::string>& hosts) {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "Zorventis devnet test authority", nullptr, nullptr, 1);

  auto key = make_key();
  Ptr<X509> cert(X509_new());
  cert = make_cert(key.get(), hosts.empty() ? "localhost" : hosts.front(), ca.get(), nullptr, 2);
  // Re-sign after the extensions: the leaf carries its names and is signed by the authority.
  std::string san;
  for (const auto& h : hosts) {
    boost::system::error_code ec;
    // Whether the host parses as an address picks its prefix: the default hosts become
    // DNS:localhost,IP:127.0.0.1.
    boost::asio::ip::make_address(h, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + h;
  }
  // An empty host list yields no alternative name, just the CN localhost.
  if (!san.empty()) add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out;
  out.ca_pem = to_pem(ca.get());
  out.cert_pem = to_pem(cert.get());
  out.key_pem = key_to_pem(key.get());

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  char path[4096];
  std::snprintf(path, sizeof path, "%s/zv-test-ca-XXXXXX", dir.c_str());
  // mkstemp replaces the X's in path with the name it created, so path is the real file name
  // afterwards.
  int fd = mkstemp(path);
  check(fd >= 0, "temporary file");
  FILE* f = fdopen(fd, "w");
  std::fwrite(out.ca_pem.data(), 1, out.ca_pem.size(), f);
  std::fclose(f);
  out.ca_file = path;
  return out;
}

}  // namespace zv::devnet
