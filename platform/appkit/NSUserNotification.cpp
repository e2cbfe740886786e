/*
 * Delivers desktop notifications over the D-Bus session bus. The centre exists only while a
 * session bus address is announced in the environment; each delivery is first recorded, then sent
 * as an asynchronous Notify call whose reply is checked only for an error to log.
 */
#include "appkit/NSUserNotification.h"

#include <gio/gio.h>

#include <cstdlib>

#include "foundation/NSLog.h"

namespace {

constexpr const char* kAppName = "Mail";

GDBusConnection* sessionBus() {
  // Looked up on every use: a test may start its private bus after the process started.
  // Without an announced bus GLib would launch one of its own and leave it running.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

}  // namespace

NSUserNotificationCenter* NSUserNotificationCenter::defaultUserNotificationCenter() {
  GDBusConnection* bus = sessionBus();
  if (!bus) return nullptr;
  g_object_unref(bus);
  // The singleton is made by the first call that finds a bus; later calls still return null
  // whenever no bus is announced.
  static NSUserNotificationCenter* center = new NSUserNotificationCenter;
  return center;
}

void NSUserNotificationCenter::deliverNotification(const NSUserNotification& n) {
  delivered_.push_back(n);
  GDBusConnection* bus = sessionBus();
  // The notification is recorded even when no bus is reachable.
  if (!bus) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.soundName) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.soundName->c_str()));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("mailhost"));
  // Arguments in Notify's order: application name, replaces id 0 (a new notification), icon name,
  // summary, body, no actions, the hints, and expiry -1 (the server's default).
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "mail-message-new", n.title.c_str(),
                                 n.informativeText.c_str(), &actions, &hints, -1);
  // The unary + on the capture-free lambda gives the plain C function pointer GLib needs as the
  // reply callback.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) NSLog("A notification was not shown: %s", error->message);
                           g_clear_error(&error);
                         },
                         nullptr);
  // Drops the reference g_bus_get_sync returned.
  g_object_unref(bus);
}
