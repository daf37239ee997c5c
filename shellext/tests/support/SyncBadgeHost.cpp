/*
 * Plays the file manager for a Nautilus extension under test, with a fake file object that records
 * what the extension does to it and a type module that runs the extension's entry points.
 * LoadModule opens the library, stores its initialize function where HostLoad finds it, creates
 * the provider objects and installs LookUp as the library's file lookup. From then on lookups are
 * answered from the shown map, which Show and ClearShown change. Spin turns the main loop while a
 * test waits for a result. The shared state has no lock, so it belongs to one thread.
 */
#include "shellext/tests/support/SyncBadgeHost.h"

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <thread>

extern "C" {
// The hook through which the file manager answers lookups by address; the
// library keeps it, and a host sets it.
extern NautilusFileInfo* (*nautilus_file_info_getter)(GFile* location, gboolean create);
}

namespace syncbadgehost {

namespace {

// GObject allocates this zero-filled and runs no C++ constructor, so invalidations starts at 0 and
// emblems is a pointer that FakeInit creates and FakeFinalize deletes. parent must stay first,
// because the casts rely on both sharing one address.
struct FakeFileInfo {
  GObject parent;
  GFile* location;
  std::vector<std::string>* emblems;
  int invalidations;
};
struct FakeFileInfoClass {
  GObjectClass parent;
};

GType FakeFileInfoType();
FakeFileInfo* AsFake(NautilusFileInfo* file) { return reinterpret_cast<FakeFileInfo*>(file); }

// Hands out a new reference for the caller to release; the fake keeps its own until it is
// finalized.
GFile* FakeGetLocation(NautilusFileInfo* file) { return G_FILE(g_object_ref(AsFake(file)->location)); }
char* FakeGetUri(NautilusFileInfo* file) { return g_file_get_uri(AsFake(file)->location); }
char* FakeGetName(NautilusFileInfo* file) { return g_file_get_basename(AsFake(file)->location); }
// Names are kept in call order, duplicates included, so a test can see an emblem added twice.
void FakeAddEmblem(NautilusFileInfo* file, const char* name) { AsFake(file)->emblems->push_back(name); }
void FakeInvalidate(NautilusFileInfo* file) { AsFake(file)->invalidations++; }
gboolean FakeIsGone(NautilusFileInfo*) { return FALSE; }

void FakeInterfaceInit(gpointer iface, gpointer) {
  NautilusFileInfoInterface* info = static_cast<NautilusFileInfoInterface*>(iface);
  info->get_location = FakeGetLocation;
  info->get_uri = FakeGetUri;
  info->get_name = FakeGetName;
  info->add_emblem = FakeAddEmblem;
  info->invalidate_extension_info = FakeInvalidate;
  info->is_gone = FakeIsGone;
}

void FakeInit(GTypeInstance* instance, gpointer) {
  FakeFileInfo* self = reinterpret_cast<FakeFileInfo*>(instance);
  self->emblems = new std::vector<std::string>();
}

// The parent's finalize frees the instance, so it must run last. The parent is looked up from the
// object's own class, which holds only while no type derives from FakeFileInfo: for a subclass it
// would lead back here.
void FakeFinalize(GObject* object) {
  FakeFileInfo* self = reinterpret_cast<FakeFileInfo*>(object);
  if (self->location != nullptr) g_object_unref(self->location);
  delete self->emblems;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void FakeClassInit(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = FakeFinalize; }

// Registers on the first call and returns the stored id afterwards, because GObject refuses a
// second type of the same name.
GType FakeFileInfoType() {
  static GType type = 0;
  if (type == 0) {
    const GTypeInfo info = {sizeof(FakeFileInfoClass), nullptr, nullptr, FakeClassInit, nullptr, nullptr,
                            sizeof(FakeFileInfo), 0, FakeInit, nullptr};
    type = g_type_register_static(G_TYPE_OBJECT, "FakeFileInfo", &info, static_cast<GTypeFlags>(0));
    const GInterfaceInfo iface = {FakeInterfaceInit, nullptr, nullptr};
    g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &iface);
  }
  return type;
}

// Takes over the caller's reference to location without adding one; FakeFinalize releases it.
NautilusFileInfo* NewFake(GFile* location) {
  FakeFileInfo* fake = static_cast<FakeFileInfo*>(g_object_new(FakeFileInfoType(), nullptr));
  fake->location = location;
  return NAUTILUS_FILE_INFO(fake);
}
NautilusFileInfo* NewFake(const std::string& path) { return NewFake(g_file_new_for_path(path.c_str())); }

// The files the host "shows", by path, for the lookup hook.
std::map<std::string, NautilusFileInfo*> shown;

// The create flag is ignored: an unknown path, or a location with no local path, gives null. Keys
// must match the text of g_file_get_path, so a file shown as "/tmp/a/" is not found, since GIO
// reports "/tmp/a". The caller receives a reference of its own.
NautilusFileInfo* LookUp(GFile* location, gboolean) {
  char* path = g_file_get_path(location);
  NautilusFileInfo* found = nullptr;
  if (path != nullptr) {
    auto it = shown.find(path);
    if (it != shown.end()) found = NAUTILUS_FILE_INFO(g_object_ref(it->second));
  }
  g_free(path);
  return found;
}

// ---- The host's type module ----------------------------------------------------

using InitializeFn = void (*)(GTypeModule*);
using ListTypesFn = void (*)(const GType**, int*);
// Must be set before the module's first use, because HostLoad calls it without a null check.
InitializeFn initialize = nullptr;

struct HostModule {
  GTypeModule parent;
};
struct HostModuleClass {
  GTypeModuleClass parent;
};

gboolean HostLoad(GTypeModule* module) {
  initialize(module);
  return TRUE;
}
void HostUnload(GTypeModule*) {}
void HostClassInit(gpointer klass, gpointer) {
  G_TYPE_MODULE_CLASS(klass)->load = HostLoad;
  G_TYPE_MODULE_CLASS(klass)->unload = HostUnload;
}

GType HostModuleType() {
  static GType type = 0;
  if (type == 0) {
    const GTypeInfo info = {sizeof(HostModuleClass), nullptr, nullptr, HostClassInit, nullptr, nullptr,
                            sizeof(HostModule), 0, nullptr, nullptr};
    type = g_type_register_static(G_TYPE_TYPE_MODULE, "HostModule", &info, static_cast<GTypeFlags>(0));
  }
  return type;
}

}  // namespace

NautilusFileInfo* NewFakeFileInfo(GFile* location) { return NewFake(location); }
NautilusFileInfo* NewFakeFileInfo(const std::string& path) { return NewFake(path); }
std::vector<std::string> Emblems(NautilusFileInfo* file) { return *AsFake(file)->emblems; }
int Invalidations(NautilusFileInfo* file) { return AsFake(file)->invalidations; }
// The map holds a plain pointer, so the file must stay alive until its entry is replaced or
// cleared; LookUp takes a reference on whatever is stored.
void Show(const std::string& path, NautilusFileInfo* file) { shown[path] = file; }
void ClearShown() { shown.clear(); }

bool LoadModule(const char* path, LoadedModule& loaded, std::string& error) {
  // RTLD_NOW makes an unresolved function fail here with a message instead of at its first call in
  // the middle of a test.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = dlerror();
    return false;
  }
  initialize = reinterpret_cast<InitializeFn>(dlsym(handle, "nautilus_module_initialize"));
  ListTypesFn listTypes = reinterpret_cast<ListTypesFn>(dlsym(handle, "nautilus_module_list_types"));
  if (initialize == nullptr || listTypes == nullptr) {
    error = "entry points missing";
    return false;
  }
  GTypeModule* module = G_TYPE_MODULE(g_object_new(HostModuleType(), nullptr));
  // The first use runs HostLoad and with it the extension's initialize, so this comes before
  // listTypes is asked for type ids to instantiate.
  if (!g_type_module_use(module)) {
    error = "the module did not load";
    return false;
  }
  const GType* types = nullptr;
  int count = 0;
  listTypes(&types, &count);
  for (int i = 0; i < count; ++i) {
    GObject* object = G_OBJECT(g_object_new(types[i], nullptr));
    // The info check comes first, so an object that implements both interfaces fills only info. A
    // provider's reference passes to the caller through loaded; an object of neither kind is
    // released.
    if (NAUTILUS_IS_INFO_PROVIDER(object)) loaded.info = NAUTILUS_INFO_PROVIDER(object);
    else if (NAUTILUS_IS_MENU_PROVIDER(object)) loaded.menu = NAUTILUS_MENU_PROVIDER(object);
    else g_object_unref(object);
  }
  nautilus_file_info_getter = LookUp;
  if (loaded.info == nullptr || loaded.menu == nullptr) {
    error = "the module gave no info or no menu provider";
    return false;
  }
  return true;
}

// The condition is tested before the clock, so one that comes true during the last turn still
// counts. A turn does not block, and the 2 ms sleep follows only when nothing was dispatched, so a
// change made by another thread is noticed without any loop event.
bool Spin(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace syncbadgehost
