// The key/value settings on which the monitor's own settings store is built:
// an ordered list of entries, each a key and a value text.
//
// Thread rule: no locking (TNullMutex); the owner uses the store from one
// thread at a time. Nothing here throws.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberList.h"

// One entry of a GenericConfiguration.
struct OVMKeyValue : public TamberListLinks<OVMKeyValue> {
  CStr key;
  CStr value;
};

class GenericConfiguration {
 public:
  // An empty store.
  GenericConfiguration() = default;
  // Deletes every entry.
  virtual ~GenericConfiguration();
  GenericConfiguration(const GenericConfiguration&) = delete;
  GenericConfiguration& operator=(const GenericConfiguration&) = delete;

  // Deletes every entry.
  void Clear();

  // The entries in order; the store owns them.
  TamberList<OVMKeyValue, TNullMutex, 0> entries;
};
