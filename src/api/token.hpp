#pragma once
// The session's token pair, in memory and in the keyring.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/error.hpp"
#include "platform/secret_store.hpp"

namespace nk::api {

struct TokenPair {
    std::string jwt;
    std::string refresh_token;
    friend bool operator==(TokenPair const&, TokenPair const&) = default;
};

class TokenManager {
  public:
    explicit TokenManager(std::shared_ptr<platform::SecretStore> store);

    // Replaces the held pair with the stored one, or none. Never fails, logs nothing.
    void load_from_keyring();
    // Stores the pair in the keyring (a failure is only logged) and in memory.
    [[nodiscard]] Status set_pair(std::string jwt, std::string refresh_token);
    // Forgets the pair and deletes the keyring item; never fails.
    void clear();

    [[nodiscard]] bool has_session() const;
    [[nodiscard]] std::optional<std::string> jwt() const;
    [[nodiscard]] std::optional<std::string> refresh_token() const;
    // Seconds until the JWT's `exp`, negative when past; nothing when unreadable or absent.
    [[nodiscard]] std::optional<std::int64_t> seconds_to_expiry() const;

  private:
    std::shared_ptr<platform::SecretStore> store_;
    mutable std::shared_mutex mu_;
    std::optional<TokenPair> pair_;
};

// `exp` of a JWT's payload, read without checking the signature.
[[nodiscard]] std::optional<std::int64_t> jwt_expiry(std::string const& jwt);

}  // namespace nk::api
