#pragma once

// The operating system's credential store, for secrets that must not sit in a plain file.
// Calls may block (the store is a separate service): run them off the I/O threads.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace zv {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored password, nullopt when there is none for (service, account). An error means the
  // store could not be asked, which is not the same as "nothing stored".
  virtual Result<std::optional<std::string>> get_password(const std::string& service,
                                                          const std::string& account) = 0;
  // Stores or replaces the password. On error nothing has been persisted anywhere.
  virtual Result<void> set_password(const std::string& service, const std::string& account,
                                    const std::string& password) = 0;
  // Removes the password; removing one that does not exist succeeds.
  virtual Result<void> erase_password(const std::string& service, const std::string& account) = 0;
};

// The platform's store: the Secret Service on Linux (when built with libsecret). Without one,
// every call fails with an error saying no credential store is available; a secret is never
// written anywhere else in its place.
std::unique_ptr<CredentialStore> make_system_credential_store();

// The process-wide system store, created on first use.
CredentialStore& system_credential_store();

// A store that keeps passwords in this process only; for tests.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string& service,
                                                  const std::string& account) override;
  Result<void> set_password(const std::string& service, const std::string& account,
                            const std::string& password) override;
  Result<void> erase_password(const std::string& service, const std::string& account) override;

  // Makes every later call fail as an unreachable store does.
  void set_unavailable(bool unavailable);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool unavailable_ = false;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace zv
