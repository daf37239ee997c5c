// ManagerMethodTable: the "mgr." methods of the manager by name. Each entry
// holds the method name and its handler, a free function that reads the
// call's named parameters, calls one manager operation and writes the named
// results. Names compare case-sensitively: "mgr.getmanagerstate" is not
// "mgr.GetManagerState".
//
// Thread rule: filled once while the manager is built, read only afterwards;
// lookups from any number of threads at once need no lock.
#pragma once

#include <string>
#include <unordered_map>

class OrvaneManager;
class TXRMethodCall;
class TXRMethodResponse;

using ManagerMethodHandler = void (*)(OrvaneManager* manager, TXRMethodCall* call, TXRMethodResponse* response);

struct ManagerMethodCallHandler {
  std::string name;
  ManagerMethodHandler handler = nullptr;
};

class ManagerMethodTable {
 public:
  // Adds or replaces the entry of name.
  void Add(const char* name, ManagerMethodHandler handler) { entries[name] = ManagerMethodCallHandler{name, handler}; }
  // The entry of name (exact bytes), or null.
  const ManagerMethodCallHandler* Find(const char* name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  }
  int GetCount() const { return static_cast<int>(entries.size()); }

 private:
  std::unordered_map<std::string, ManagerMethodCallHandler> entries;
};
