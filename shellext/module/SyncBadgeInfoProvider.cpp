// The info provider: answers the file manager's emblem questions through the
// worker and redraws a path when the monitor says its state changed.
#include <gio/gio.h>
#include <nautilus-extension.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "foundation/errors/TamberDebug.h"
#include "shellext/module/SyncBadgeTypes.h"
#include "shellext/module/SyncBadgeWorker.h"

namespace {

GType infoProviderType = 0;

// One emblem question until its answer reaches the file manager.
struct PendingUpdate {
  NautilusInfoProvider* provider;
  NautilusFileInfo* file;  // a reference of its own
  GClosure* closure;       // a reference of its own
  bool cancelled = false;  // main thread only
};

// The main-thread state of the provider. The answers reach it through the
// worker's deliveries, which the worker drops once it has stopped.
struct ProviderState {
  SyncBadgeWorker worker;
  std::unordered_set<PendingUpdate*> pending;
  GCancellable* busCancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

struct SyncBadgeInfoProvider {
  GObject parent;
  ProviderState* state;
};
struct SyncBadgeInfoProviderClass {
  GObjectClass parent;
};

GObjectClass* infoParentClass = nullptr;

void FreePending(PendingUpdate* update) {
  g_closure_unref(update->closure);
  g_object_unref(update->file);
  delete update;
}

void Answer(ProviderState* state, PendingUpdate* update, SyncOverlayStatus status) {
  state->pending.erase(update);
  if (!update->cancelled) {
    if (const char* emblem = SyncOverlayEmblem(status)) nautilus_file_info_add_emblem(update->file, emblem);
    nautilus_info_provider_update_complete_invoke(update->closure, update->provider,
                                                  reinterpret_cast<NautilusOperationHandle*>(update),
                                                  NAUTILUS_OPERATION_COMPLETE);
  }
  FreePending(update);
}

NautilusOperationResult UpdateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* closure,
                                       NautilusOperationHandle** handle) {
  try {
    ProviderState* state = reinterpret_cast<SyncBadgeInfoProvider*>(provider)->state;
    GFile* location = nautilus_file_info_get_location(file);
    char* path = location != nullptr ? g_file_get_path(location) : nullptr;
    if (location != nullptr) g_object_unref(location);
    // Only local files have a sync state.
    if (path == nullptr) return NAUTILUS_OPERATION_COMPLETE;
    std::string local(path);
    g_free(path);
    PendingUpdate* update = new PendingUpdate{provider, NAUTILUS_FILE_INFO(g_object_ref(file)), g_closure_ref(closure)};
    state->pending.insert(update);
    *handle = reinterpret_cast<NautilusOperationHandle*>(update);
    state->worker.Submit(std::move(local), [state, update](SyncOverlayStatus status) { Answer(state, update, status); });
    return NAUTILUS_OPERATION_IN_PROGRESS;
  } catch (...) {
    OV_DEBUG_PRINT(2, "SyncBadge: update_file_info failed");
    return NAUTILUS_OPERATION_FAILED;
  }
}

void CancelUpdate(NautilusInfoProvider* provider, NautilusOperationHandle* handle) {
  try {
    ProviderState* state = reinterpret_cast<SyncBadgeInfoProvider*>(provider)->state;
    PendingUpdate* update = reinterpret_cast<PendingUpdate*>(handle);
    // A handle already answered is unknown here and left alone.
    if (state->pending.count(update) != 0) update->cancelled = true;
  } catch (...) {
  }
}

// Changed(ay path): the file manager forgets what the module said about the
// path, and asks again when it shows it.
void OnChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer) {
  try {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ay)"))) return;
    GVariant* bytes = g_variant_get_child_value(parameters, 0);
    gsize length = 0;
    const char* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
    std::string path(data != nullptr ? data : "", length);
    g_variant_unref(bytes);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return;
    GFile* location = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(location);
    g_object_unref(location);
    NautilusFileInfo* file = nautilus_file_info_lookup_for_uri(uri);
    g_free(uri);
    // Not known to the file manager: nothing shown, nothing to redraw.
    if (file == nullptr) return;
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
  } catch (...) {
  }
}

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    // Cancelled at finalisation (the state is gone then), or no session bus:
    // emblems then follow the file manager's own refreshes only.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      OV_DEBUG_PRINT(3, "SyncBadge: no session bus: %s", error->message);
    }
    g_error_free(error);
    return;
  }
  ProviderState* state = static_cast<ProviderState*>(data);
  state->bus = bus;
  state->subscription =
      g_dbus_connection_signal_subscribe(bus, nullptr, kSyncBadgeInterface, kSyncBadgeSignal, kSyncBadgeObjectPath,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnChanged, nullptr, nullptr);
}

void InfoInit(GTypeInstance* instance, gpointer) {
  SyncBadgeInfoProvider* self = reinterpret_cast<SyncBadgeInfoProvider*>(instance);
  try {
    self->state = new ProviderState();
    g_bus_get(G_BUS_TYPE_SESSION, self->state->busCancel, OnBus, self->state);
  } catch (...) {
    self->state = nullptr;
  }
}

void InfoFinalize(GObject* object) {
  SyncBadgeInfoProvider* self = reinterpret_cast<SyncBadgeInfoProvider*>(object);
  if (ProviderState* state = self->state) {
    try {
      state->worker.Stop();
    } catch (...) {
    }
    g_cancellable_cancel(state->busCancel);
    g_object_unref(state->busCancel);
    if (state->bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(state->bus, state->subscription);
      g_object_unref(state->bus);
    }
    for (PendingUpdate* update : state->pending) FreePending(update);
    delete state;
    self->state = nullptr;
  }
  infoParentClass->finalize(object);
}

void InfoClassInit(gpointer klass, gpointer) {
  infoParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = InfoFinalize;
}

void InfoInterfaceInit(gpointer iface, gpointer) {
  NautilusInfoProviderInterface* info = static_cast<NautilusInfoProviderInterface*>(iface);
  info->update_file_info = UpdateFileInfo;
  info->cancel_update = CancelUpdate;
}

}  // namespace

void SyncBadgeRegisterInfoProvider(GTypeModule* module) {
  const GTypeInfo info = {sizeof(SyncBadgeInfoProviderClass), nullptr, nullptr, InfoClassInit, nullptr, nullptr,
                          sizeof(SyncBadgeInfoProvider), 0, InfoInit, nullptr};
  infoProviderType = g_type_module_register_type(module, G_TYPE_OBJECT, "SyncBadgeInfoProvider", &info,
                                                 static_cast<GTypeFlags>(0));
  const GInterfaceInfo iface = {InfoInterfaceInit, nullptr, nullptr};
  g_type_module_add_interface(module, infoProviderType, NAUTILUS_TYPE_INFO_PROVIDER, &iface);
}

GType SyncBadgeInfoProviderType() { return infoProviderType; }
