/*
 * Hands paths to the desktop as file URIs, through GIO's default applications or the file
 * manager's D-Bus service. Opening checks the path and launches it directly; revealing resolves
 * it, asks the file manager, and launches the parent folder if that fails. GLib objects are
 * released by hand, so an added early return must free what is held at that point.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <string>
#include <system_error>

namespace nk::platform {
namespace {

// The path travels as one file URI, never through a shell or a command line.
Status launch_default(std::filesystem::path const& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    // The URI is percent-encoded, so a space in the path becomes %20.
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    gboolean const ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) {
        // Copies the message, because g_error_free releases it before the text is used.
        std::string const text = error != nullptr ? error->message : "nie można otworzyć";
        if (error != nullptr) g_error_free(error);
        return fail(AppError::other(text));
    }
    return {};
}

// Failures are freed and given only as false, so that the caller can fall back.
bool show_in_file_manager(std::filesystem::path const& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    // Blocks for up to 5000 ms. g_variant_new consumes the builder and the call consumes the
    // resulting floating variant, so neither is released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

class SystemOpener final : public Opener {
  public:
    Status open(std::filesystem::path const& path) override {
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(path, ec)) {
            return fail(AppError::other(ec ? ec.message() : "Nie znaleziono pliku lub folderu."));
        }
        return launch_default(path);
    }

    Status reveal(std::filesystem::path const& path) override {
        std::error_code ec;
        auto const canonical = std::filesystem::canonical(path, ec);
        if (ec) return fail(AppError::other(ec.message()));
        if (show_in_file_manager(canonical)) return {};
        // The path is already resolved, so for a link this is the folder of its target; for "/" it
        // is "/" itself.
        return launch_default(canonical.parent_path());
    }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() {
    return std::make_shared<SystemOpener>();
}

}  // namespace nk::platform
