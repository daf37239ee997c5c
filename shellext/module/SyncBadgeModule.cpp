// The module's entry points, the only symbols it exports: the file manager
// calls them when it loads the module from its extension folder, asks for
// its types, and unloads it at exit.
// The library's header declares the entry points without C linkage; GLib's
// own headers (which hold C++ templates) come first.
#include <gio/gio.h>
#include <glib-object.h>
extern "C" {
#include <nautilus-extension.h>
}

#include "shellext/core/ShellExtDebugOutput.h"
#include "shellext/module/SyncBadgeTypes.h"

void SyncBadgeRegisterInfoProvider(GTypeModule* module);
void SyncBadgeRegisterMenuProvider(GTypeModule* module);

namespace {
GType types[2];
}

#define SYNCBADGE_EXPORT extern "C" __attribute__((visibility("default")))

SYNCBADGE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  try {
    ShellExtDebugOutput::Install();
    SyncBadgeRegisterInfoProvider(module);
    SyncBadgeRegisterMenuProvider(module);
    types[0] = SyncBadgeInfoProviderType();
    types[1] = SyncBadgeMenuProviderType();
  } catch (...) {
    types[0] = types[1] = 0;
  }
}

SYNCBADGE_EXPORT void nautilus_module_shutdown(void) {
  try {
    ShellExtDebugOutput::Remove();
  } catch (...) {
  }
}

SYNCBADGE_EXPORT void nautilus_module_list_types(const GType** list, int* count) {
  *list = types;
  *count = types[0] != 0 ? 2 : 0;
}
