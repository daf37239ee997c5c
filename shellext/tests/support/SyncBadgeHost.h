// A host for the file-manager module: plays the file manager's part for
// the module's tests and benchmark. It loads the module from its file into a
// GTypeModule of its own, makes one object of each type, and offers file
// objects of its own (FakeFileInfo) that implement the extension library's
// file interface and record the emblems and invalidations they receive.
//
// Thread rule: the main thread only (as in the file manager).
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <functional>
#include <string>
#include <vector>

namespace syncbadgehost {

// A new file object at location (taking it) or at a local path; the caller
// owns the reference.
NautilusFileInfo* NewFakeFileInfo(GFile* location);
NautilusFileInfo* NewFakeFileInfo(const std::string& path);
std::vector<std::string> Emblems(NautilusFileInfo* file);
int Invalidations(NautilusFileInfo* file);

// Files the host shows, found by the library's lookup by address; the host
// keeps no reference.
void Show(const std::string& path, NautilusFileInfo* file);
void ClearShown();

struct LoadedModule {
  NautilusInfoProvider* info = nullptr;
  NautilusMenuProvider* menu = nullptr;
};
// Loads the module at path, as the file manager does. False with error set
// when it cannot.
bool LoadModule(const char* path, LoadedModule& module, std::string& error);

// Turns the main loop until done() or a minute has passed; false then.
bool Spin(const std::function<bool()>& done);

}  // namespace syncbadgehost
