/*
 * Keeps one secret, either as a Secret Service item reached through libsecret or in a variable of
 * the process. The keyring calls pass the same schema and the same two attribute values, so
 * saving, loading and clearing address the same item. Errors that libsecret reports as a GError
 * are turned into the AppError of the result. The two functions at the end return either store
 * behind the common interface.
 */
#include "platform/secret_store.hpp"

#include <mutex>

#include <libsecret/secret.h>

namespace nk::platform {

namespace {

// The static object gives libsecret a pointer that stays valid until the process exits. The null
// name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in matching, so
// renaming it hides items saved before.
SecretSchema const* session_schema() {
    static SecretSchema const schema = {"kesk.nubo.gui",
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
    return &schema;
}

// Together these two values find the item; after a change to either, an earlier item is no longer
// found. The label is display text and plays no part in lookup.
constexpr char const* kService = "kesk.nubo.gui";
constexpr char const* kAccount = "session";
constexpr char const* kLabel = "Nubo.Kesk GUI session";

// Takes ownership of `error`, so the caller must not use it afterwards. Null is accepted and gives
// the general text.
AppError take_error(GError* error) {
    AppError e = AppError::other(
        error != nullptr && error->message != nullptr ? error->message : "Secret Service failure");
    if (error != nullptr) g_error_free(error);
    return e;
}

class KeyringStore final : public SecretStore {
  public:
    Result<std::optional<std::string>> load() override {
        GError* error = nullptr;
        // Blocks the calling thread until the service answers, which can include waiting for the
        // user to unlock the keyring.
        gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "service",
                                                    kService, "account", kAccount, nullptr);
        if (error != nullptr) {
            if (secret != nullptr) secret_password_free(secret);
            return fail(take_error(error));
        }
        if (secret == nullptr) return std::optional<std::string>{};
        std::string value(secret);
        secret_password_free(secret);  // wipes the copy libsecret made
        return std::optional<std::string>(std::move(value));
    }

    Status save(std::string const& secret) override {
        GError* error = nullptr;
        gboolean const ok = secret_password_store_sync(
            session_schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(), nullptr, &error,
            "service", kService, "account", kAccount, nullptr);
        // A FALSE result is a failure even when no GError was set.
        if (error != nullptr || !ok) return fail(take_error(error));
        return {};
    }

    Status clear() override {
        GError* error = nullptr;
        secret_password_clear_sync(session_schema(), nullptr, &error, "service", kService,
                                   "account", kAccount, nullptr);
        // FALSE without an error means there was nothing to remove.
        if (error != nullptr) return fail(take_error(error));
        return {};
    }
};

class MemoryStore final : public SecretStore {
  public:
    Result<std::optional<std::string>> load() override {
        // The result is built before the lock is released.
        std::lock_guard lock(mu_);
        return value_;
    }
    Status save(std::string const& secret) override {
        std::lock_guard lock(mu_);
        value_ = secret;
        return {};
    }
    Status clear() override {
        std::lock_guard lock(mu_);
        value_.reset();
        return {};
    }

  private:
    std::mutex mu_;
    std::optional<std::string> value_;
};

}  // namespace

std::shared_ptr<SecretStore> make_keyring_store() {
    return std::make_shared<KeyringStore>();
}

std::shared_ptr<SecretStore> make_memory_store() {
    return std::make_shared<MemoryStore>();
}

}  // namespace nk::platform
