// The Secret Service (org.freedesktop.secrets) on the user's session bus,
// through libsecret, as far as the master key needs it: one item per store,
// found by the store file's path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvo/platform/secrets/master_key.hpp"

namespace orvo::platform::secrets::internal {

class SecretServiceConnection {
 public:
  // A connection to the Secret Service with a session open for moving
  // secrets; nothing when none answers (no session bus, nobody owns or can
  // start the name), and then `why` says what went wrong.
  static std::optional<SecretServiceConnection> open(std::string& why);

  // The key of the item for `store`; nothing when there is no such item.
  // Throws MasterKeyError: secretServiceRefused when the service fails or
  // refuses (a locked keyring whose prompt was dismissed), itemDamaged when
  // the item holds anything but a master key.
  std::optional<MasterKey> lookup(const std::string& store) const;

  // Makes or replaces the item for `store` in the default collection.
  // Throws MasterKeyError (secretServiceRefused) when it cannot.
  void store(const std::string& store, const MasterKey& key) const;

 private:
  struct Service;
  explicit SecretServiceConnection(std::shared_ptr<Service> service)
      : service_(std::move(service)) {}
  std::shared_ptr<Service> service_;
};

}  // namespace orvo::platform::secrets::internal
