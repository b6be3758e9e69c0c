#pragma once
// Where the saved session lives: the Secret Service (libsecret) in the application, memory in
// tests and in the devhost. Never a plain file.

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace nk::platform {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored secret, nothing when no item exists; an error when the store is unusable.
    [[nodiscard]] virtual Result<std::optional<std::string>> load() = 0;
    [[nodiscard]] virtual Status save(std::string const& secret) = 0;
    // Removing a missing item is no error.
    [[nodiscard]] virtual Status clear() = 0;
};

// Secret Service item with attributes service=kesk.nubo.gui, account=session.
[[nodiscard]] std::shared_ptr<SecretStore> make_keyring_store();
// Memory only; lost at exit.
[[nodiscard]] std::shared_ptr<SecretStore> make_memory_store();

}  // namespace nk::platform
