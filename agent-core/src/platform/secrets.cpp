#include "platform/secrets.h"

#ifdef ZV_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace zv {

namespace {

constexpr const char* kUnavailable = "no credential store is available";

#ifdef ZV_HAVE_LIBSECRET

const SecretSchema& schema() {
  static const SecretSchema kSchema = {
      "com.zorventis.nodeagent",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return kSchema;
}

// The store's own description of the failure (it never contains the secret), under `what`.
Error store_error(std::string what, GError* error) {
  Error out = Error(std::move(what)).caused_by(kUnavailable);
  if (error != nullptr) {
    out = std::move(out).caused_by(error->message != nullptr ? error->message : "unknown error");
    g_error_free(error);
  }
  return out;
}

// The Secret Service over D-Bus. Without a session bus or a service on it, each call fails and
// nothing is kept: a password is never written in clear as a fallback.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string& service,
                                                  const std::string& account) override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&schema(), nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(),
                                               nullptr);
    if (error != nullptr) return store_error("reading from the credential store", error);
    if (found == nullptr) return std::optional<std::string>();
    std::optional<std::string> out{std::string(found)};
    secret_password_free(found);
    return out;
  }

  Status set_password(const std::string& service, const std::string& account,
                      const std::string& password) override {
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    gboolean ok = secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             password.c_str(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr || !ok) return store_error("writing to the credential store", error);
    return {};
  }

  Status erase_password(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(&schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error != nullptr) return store_error("removing from the credential store", error);
    return {};
  }
};

#else

class NoCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string&,
                                                  const std::string&) override {
    return Error("reading from the credential store").caused_by(kUnavailable);
  }
  Status set_password(const std::string&, const std::string&, const std::string&) override {
    return Error("writing to the credential store").caused_by(kUnavailable);
  }
  Status erase_password(const std::string&, const std::string&) override {
    return Error("removing from the credential store").caused_by(kUnavailable);
  }
};

#endif

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
#ifdef ZV_HAVE_LIBSECRET
  return std::make_unique<SecretServiceStore>();
#else
  return std::make_unique<NoCredentialStore>();
#endif
}

CredentialStore& system_credential_store() {
  static const std::unique_ptr<CredentialStore> kStore = make_system_credential_store();
  return *kStore;
}

Result<std::optional<std::string>> MemoryCredentialStore::get_password(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("reading from the credential store").caused_by(kUnavailable);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::set_password(const std::string& service,
                                           const std::string& account,
                                           const std::string& password) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("writing to the credential store").caused_by(kUnavailable);
  entries_[{service, account}] = password;
  return {};
}

Status MemoryCredentialStore::erase_password(const std::string& service,
                                             const std::string& account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("removing from the credential store").caused_by(kUnavailable);
  entries_.erase({service, account});
  return {};
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zv
