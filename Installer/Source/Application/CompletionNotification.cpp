/*
 * Sends one desktop notification over D-Bus, on a private session-bus connection that is opened
 * for the call and closed after it. PostCompletionNotification first asks the main thread whether
 * the front end is active, and stops there if it is. Otherwise it queues the attention request,
 * looks for an icon and hands the texts to PostDesktopNotification. That function checks that a
 * notification service is running before it sends Notify, and each failure on the way ends in
 * false.
 */
#include "Installer/Source/Application/CompletionNotification.h"

#include <gio/gio.h>

#include "Installer/Source/Application/InstallerApp.h"
#include "System/File/File.h"
#include "System/File/Path.h"

namespace {

// The bus name, object and interface of the notification service.
constexpr const char* k_service = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";

// A connection of our own to the session bus (never the shared one, which
// would stay bound to the first bus this process saw); null when there is
// no session bus.
GDBusConnection* ConnectSessionBus()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    // The message-bus flag makes GDBus register with the bus while connecting, which a client must
    // do before it can call other names. On failure the connection is null and error is set, so
    // the cleanup below serves both outcomes.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    return connection;
}

// Puts the question to the bus daemon itself, not to the notification service. An error or a
// timeout counts as no owner, so the caller then posts nothing.
bool NameHasOwner(GDBusConnection* connection, int timeoutMs)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", k_service), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

} // namespace

bool PostDesktopNotification(const std::string& title, const std::string& message, const std::string& iconPath,
                             int timeoutMs)
{
    // Texts that are not UTF-8 cannot be D-Bus strings.
    if (!g_utf8_validate(title.c_str(), -1, nullptr) || !g_utf8_validate(message.c_str(), -1, nullptr) ||
        !g_utf8_validate(iconPath.c_str(), -1, nullptr))
        return false;
    GDBusConnection* connection = ConnectSessionBus();
    if (connection == nullptr)
        return false;
    bool posted = false;
    // Asked first, so that no service is started for it.
    if (NameHasOwner(connection, timeoutMs)) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        GError* error = nullptr;
        // The title serves as both application name and summary. The 0 replaces no earlier
        // notification, and -1 leaves the display time to the service. The no-auto-start flag
        // still matters after the owner check, because the service may leave the bus between the
        // two calls.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, k_service, k_path, k_service, "Notify",
            g_variant_new("(susssasa{sv}i)", title.c_str(), 0u, iconPath.c_str(), title.c_str(), message.c_str(),
                          &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
        if (reply != nullptr) {
            posted = true;
            g_variant_unref(reply);
        }
        g_clear_error(&error);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return posted;
}

void PostCompletionNotification(const std::string& title, const std::string& message, const std::string& bundle)
{
    InstallerApp* app = InstallerApp::Get();
    if (app != nullptr) {
        // This post must wait, because the lambda writes to a local of this function. The
        // attention request below captures only the pointer and need not wait.
        bool active = false;
        // The front end belongs to the main thread.
        app->Queue().Post([&] { active = app->FrontEnd().IsActive(); }, true);
        if (active)
            return;
        app->Queue().Post([app] { app->FrontEnd().RequestAttention(); }, false);
    }
    std::string bundlePath = bundle;
    if (bundlePath.empty()) {
        char path[Tarvolin::File::kFolderPathSize];
        if (Tarvolin::File::GetApplicationBundlePath(path, sizeof path))
            bundlePath = path;
    }
    // The icon stays empty when no bundle path is known or the file is missing; the notification
    // is then sent without one.
    std::string icon;
    if (!bundlePath.empty()) {
        const std::string candidate = bundlePath + "/Contents/Resources/Icon.png";
        if (Tarvolin::File::IsFile(candidate.c_str()))
            icon = candidate;
    }
    PostDesktopNotification(title, message, icon);
}
