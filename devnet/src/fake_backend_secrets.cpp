/*
 * Produces random secrets as text, hashes passwords and compares secrets, using OpenSSL. Random
 * values start in random_bytes, which ends the process if the generator fails, so callers need no
 * error path; the bytes are then written as hex or mapped onto the claim code alphabet.
 */
#include "devnet/src/fake_backend_secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "devnet/src/fake_backend.h"

namespace zv::devnet {

namespace {

// A different count gives a different hash for the same password and salt, so hashes made with
// another value no longer match.
constexpr int kPasswordIterations = 10'000;

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "fatal: the system's random generator failed\n");
    std::abort();
  }
  return out;
}

}  // namespace

namespace backend_detail {

std::string random_hex(std::size_t bytes) {
  auto b = random_bytes(bytes);
  return hex(b.data(), b.size());
}

std::string random_claim_code() {
  // No 0/O or 1/I: the code is read and typed by a person.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto b = random_bytes(8);
  std::string out;
  // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours no
  // character. A length such as 33 would.
  for (unsigned char c : b) out.push_back(kAlphabet[c % kAlphabet.size()]);
  return out;
}

std::string password_hash(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(), sizeof out,
                    out);
  // The length is passed because the raw hash may contain zero bytes.
  return {reinterpret_cast<const char*>(out), sizeof out};
}

bool same_secret(const std::string& a, const std::string& b) {
  // The size check also keeps the comparison within both strings.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace backend_detail

std::string mask_secret(std::string_view secret) {
  return std::string(secret.substr(0, 4)) + "***";
}

}  // namespace zv::devnet
