#include "platform/secrets.h"

#ifdef ZV_HAVE_LIBSECRET
#include <dlfcn.h>

#include "platform/detail/dl.h"
#include <libsecret/secret.h>
#endif

namespace zv {

namespace {

constexpr const char* kUnavailable = "no credential store is available";

#ifdef ZV_HAVE_LIBSECRET

const SecretSchema& schema() {
  static const SecretSchema kSchema = {"com.zorventis.nodeagent",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return kSchema;
}

// libsecret, and the GLib stack under it, are loaded on first use: a node that never keeps an
// operator password (a server with an API key) does not carry them in memory. Null when the
// library is not installed.
struct SecretApi {
  using Lookup = gchar* (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using Store = gboolean (*)(const SecretSchema*, const gchar*, const gchar*, const gchar*,
                             GCancellable*, GError**, ...);
  using Clear = gboolean (*)(const SecretSchema*, GCancellable*, GError**, ...);
  using FreePassword = void (*)(gchar*);
  using FreeError = void (*)(GError*);
  Lookup lookup = nullptr;
  Store store = nullptr;
  Clear clear = nullptr;
  FreePassword free_password = nullptr;
  FreeError free_error = nullptr;
};

using detail::resolve;

const SecretApi* secret_api() {
  static const SecretApi* const kApi = []() -> const SecretApi* {
    // Never unloaded: GLib cannot be.
    void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static SecretApi api;
    const bool ok = resolve(lib, "secret_password_lookup_sync", api.lookup) &&
                    resolve(lib, "secret_password_store_sync", api.store) &&
                    resolve(lib, "secret_password_clear_sync", api.clear) &&
                    resolve(lib, "secret_password_free", api.free_password) &&
                    resolve(lib, "g_error_free", api.free_error);
    return ok ? &api : nullptr;
  }();
  return kApi;
}

Error missing_library(std::string what) {
  return Error(std::move(what)).caused_by(kUnavailable).caused_by("libsecret is not installed");
}

// The store's own description of the failure (it never contains the secret), under `what`.
Error store_error(const SecretApi& api, std::string what, GError* error) {
  Error out = Error(std::move(what)).caused_by(kUnavailable);
  if (error != nullptr) {
    out = std::move(out).caused_by(error->message != nullptr ? error->message : "unknown error");
    api.free_error(error);
  }
  return out;
}

// The Secret Service over D-Bus. Without a session bus or a service on it, each call fails and
// nothing is kept: a password is never written in clear as a fallback.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string& service,
                                                  const std::string& account) override {
    const SecretApi* api = secret_api();
    if (api == nullptr) return missing_library("reading from the credential store");
    GError* error = nullptr;
    gchar* found = api->lookup(&schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error != nullptr) return store_error(*api, "reading from the credential store", error);
    if (found == nullptr) return std::optional<std::string>();
    std::optional<std::string> out{std::string(found)};
    api->free_password(found);
    return out;
  }

  Result<void> set_password(const std::string& service, const std::string& account,
                            const std::string& password) override {
    const SecretApi* api = secret_api();
    if (api == nullptr) return missing_library("writing to the credential store");
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    gboolean ok =
        api->store(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                   &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr || !ok) return store_error(*api, "writing to the credential store", error);
    return {};
  }

  Result<void> erase_password(const std::string& service, const std::string& account) override {
    const SecretApi* api = secret_api();
    if (api == nullptr) return missing_library("removing from the credential store");
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    api->clear(&schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
               nullptr);
    if (error != nullptr) return store_error(*api, "removing from the credential store", error);
    return {};
  }
};

#else

class NoCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string&, const std::string&) override {
    return Error("reading from the credential store").caused_by(kUnavailable);
  }
  Result<void> set_password(const std::string&, const std::string&, const std::string&) override {
    return Error("writing to the credential store").caused_by(kUnavailable);
  }
  Result<void> erase_password(const std::string&, const std::string&) override {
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

Result<std::optional<std::string>> MemoryCredentialStore::get_password(const std::string& service,
                                                                       const std::string& account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("reading from the credential store").caused_by(kUnavailable);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::set_password(const std::string& service,
                                                 const std::string& account,
                                                 const std::string& password) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("writing to the credential store").caused_by(kUnavailable);
  entries_[{service, account}] = password;
  return {};
}

Result<void> MemoryCredentialStore::erase_password(const std::string& service,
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
