// The GObject types the module gives the file manager: the info provider
// (emblems, from the worker, redrawn on the monitor's "Changed" signal) and
// the menu provider ("Share with Orvane…"). Registered in the module's
// GTypeModule at load; the file manager makes one object of each.
//
// Thread rule: every callback runs on the file manager's main thread.
// Nothing here lets a C++ exception reach the file manager.
#pragma once

#include <glib-object.h>

// The session-bus signal by which the monitor names a path whose emblem may
// have changed: Changed(ay path) on this object path and interface.
inline constexpr const char* kSyncBadgeObjectPath = "/org/orvane/SyncBadge";
inline constexpr const char* kSyncBadgeInterface = "org.orvane.SyncBadge1";
inline constexpr const char* kSyncBadgeSignal = "Changed";

void SyncBadgeRegisterTypes(GTypeModule* module);
GType SyncBadgeInfoProviderType();
GType SyncBadgeMenuProviderType();
