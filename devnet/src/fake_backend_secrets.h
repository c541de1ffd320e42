#pragma once

// Internal to the development backend: the secrets it issues and checks (API keys, sign-in
// tokens, claim codes, password hashes). The only part of the backend that needs OpenSSL.

#include <cstddef>
#include <string>

namespace zv::devnet::backend_detail {

// `bytes` random bytes from the system's generator as lower-case hex; aborts the process when
// the generator fails, as a secret must never be guessable.
std::string random_hex(std::size_t bytes);
// 8 characters a person reads and types: capital letters and digits without 0/O or 1/I.
std::string random_claim_code();
// PBKDF2-HMAC-SHA256 of the password with this salt (32 raw bytes).
std::string password_hash(const std::string& password, const std::string& salt);
// Compares two secrets of equal length in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace zv::devnet::backend_detail
