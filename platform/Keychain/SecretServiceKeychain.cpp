#include "Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema genericPassword = {"com.veltiq.tessel.GenericPassword",
                                                 SECRET_SCHEMA_NONE,
                                                 {
                                                     {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &genericPassword;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

[[noreturn]] void throwFailure(const char* what, GError* raw) {
    ErrorPtr error(raw);
    std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
    // A locked collection the user did not unlock, or a dismissed prompt.
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        throw KeychainError(errSecInteractionNotAllowed, message);
    throw KeychainError(errSecNotAvailable, message);
}

void checkItem(const GenericPassword& item) {
    if (item.service.empty() && item.account.empty())
        throw KeychainError(errSecParam, "A keychain item needs a service or an account");
}

}  // namespace

std::string SecretServiceKeychain::password(const GenericPassword& item) {
    checkItem(item);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "accessGroup", item.accessGroup.c_str(), "service", item.service.c_str(),
        "account", item.account.c_str(), nullptr));
    if (error) throwFailure("Cannot read the keychain item", error);
    if (!value) throw ItemNotFoundError();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void SecretServiceKeychain::setPassword(const GenericPassword& item, const std::string& secret) {
    checkItem(item);
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    const std::string label = item.service + " (" + item.account + ")";
    GError* error = nullptr;
    // The Secret Service replaces an item with the same attributes in place: no moment without it.
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "accessGroup",
        item.accessGroup.c_str(), "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
    if (error || !stored) throwFailure("Cannot store the keychain item", error);
}

void SecretServiceKeychain::remove(const GenericPassword& item) {
    checkItem(item);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "accessGroup", item.accessGroup.c_str(),
                                   "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
    if (error) throwFailure("Cannot delete the keychain item", error);
    if (!removed) throw ItemNotFoundError();
}

}  // namespace platform::keychain
