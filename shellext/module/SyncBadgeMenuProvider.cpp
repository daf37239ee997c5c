// The menu provider: "Share with Orvane…" for a selection of plain local
// files, opening the local server's publish address in the browser.
#include <gio/gio.h>
#include <nautilus-extension.h>

#include <string>
#include <vector>

#include "foundation/errors/TamberDebug.h"
#include "shellext/core/MountRules.h"
#include "shellext/core/PublicShare.h"
#include "shellext/core/ServiceSwitches.h"
#include "shellext/module/SyncBadgeTypes.h"

namespace {

// Offers a single menu item for a selection and opens an address in the default browser when that
// item is activated. GetFileItems makes the whole decision while the menu is being built and
// stores the finished address on the item, so OnShare needs neither the selection nor the
// provider. The type id stays 0 until the module registers the type, and the provider object keeps
// no state between calls.
GType menuProviderType = 0;

struct SyncBadgeMenuProvider {
  GObject parent;
};
struct SyncBadgeMenuProviderClass {
  GObjectClass parent;
};

void FreeAddress(gpointer data) { g_free(data); }

void OnShare(NautilusMenuItem* item, gpointer) {
  try {
    const char* address = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-publish-address"));
    if (address == nullptr) return;
    GError* error = nullptr;
    // What the browser does with it is not seen here.
    if (!g_app_info_launch_default_for_uri(address, nullptr, &error)) {
      OV_DEBUG_PRINT(3, "SyncBadge: no browser for %s: %s", address, error->message);
      g_error_free(error);
    }
  } catch (...) {
  }
}

GList* GetFileItems(NautilusMenuProvider*, GList* files) {
  try {
    std::vector<std::string> paths;
    for (GList* node = files; node != nullptr; node = node->next) {
      GFile* location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(node->data));
      char* path = location != nullptr ? g_file_get_path(location) : nullptr;
      if (location != nullptr) g_object_unref(location);
      // One file without a local path rejects the whole selection: two local files and a remote
      // one give no item, not an item for two.
      if (path == nullptr) return nullptr;
      paths.emplace_back(path);
      g_free(path);
    }
    const ServiceSwitches switches;
    const MountRules mounts;
    if (!PublicShare(switches, mounts).AcceptsSelection(paths)) return nullptr;
    NautilusMenuItem* item = nautilus_menu_item_new("SyncBadge::ShareWithOrvane", PublicShare::kMenuLabel,
                                                    PublicShare::kMenuTip, nullptr);
    // The item carries its own copy of the address, released through FreeAddress along with the
    // item, so it stays valid for as long as the item can be activated.
    g_object_set_data_full(G_OBJECT(item), "orvane-publish-address",
                           g_strdup(PublicShare::PublishAddress(paths).c_str()), FreeAddress);
    g_signal_connect(item, "activate", G_CALLBACK(OnShare), nullptr);
    // The new list and its item belong to the caller. The null returned elsewhere is simply GLib's
    // empty list.
    return g_list_append(nullptr, item);
  } catch (...) {
    OV_DEBUG_PRINT(2, "SyncBadge: get_file_items failed");
    return nullptr;
  }
}

void MenuInterfaceInit(gpointer iface, gpointer) {
  NautilusMenuProviderInterface* menu = static_cast<NautilusMenuProviderInterface*>(iface);
  menu->get_file_items = GetFileItems;
}

}  // namespace

void SyncBadgeRegisterMenuProvider(GTypeModule* module) {
  const GTypeInfo info = {sizeof(SyncBadgeMenuProviderClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                          sizeof(SyncBadgeMenuProvider), 0, nullptr, nullptr};
  menuProviderType = g_type_module_register_type(module, G_TYPE_OBJECT, "SyncBadgeMenuProvider", &info,
                                                 static_cast<GTypeFlags>(0));
  const GInterfaceInfo iface = {MenuInterfaceInit, nullptr, nullptr};
  // The interface can only be added to a type id that exists, so this follows the registration
  // above.
  g_type_module_add_interface(module, menuProviderType, NAUTILUS_TYPE_MENU_PROVIDER, &iface);
}

GType SyncBadgeMenuProviderType() { return menuProviderType; }
