#include "monitor/app/SyncBadgeRelay.h"

#include <gio/gio.h>

#include <cstring>

#include "foundation/errors/TamberDebug.h"

SyncBadgeRelay::~SyncBadgeRelay() {
  if (bus != nullptr) g_object_unref(bus);
}

SyncBadgeRelay& SyncBadgeRelay::ForMonitor() {
  // Never destroyed: events may arrive on other threads while the process
  // ends.
  static SyncBadgeRelay* relay = new SyncBadgeRelay();
  return *relay;
}

bool SyncBadgeRelay::PathChanged(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::lock_guard<std::mutex> hold(lock);
  if (bus == nullptr) {
    // One try: a desktop without a session bus would otherwise pay for a
    // failed connection on every event.
    if (connectTried) return false;
    connectTried = true;
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      OV_DEBUG_PRINT(3, "SyncBadgeRelay: no session bus: %s", error->message);
      g_error_free(error);
      return false;
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, path, std::strlen(path), 1);
  GError* error = nullptr;
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, kSignal,
                                                  g_variant_new_tuple(&bytes, 1), &error);
  if (!sent) {
    OV_DEBUG_PRINT(3, "SyncBadgeRelay: Changed not sent: %s", error->message);
    g_error_free(error);
  }
  return sent;
}
