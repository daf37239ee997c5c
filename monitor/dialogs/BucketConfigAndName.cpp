/*
 * Labels a configuration's disks in one pass over the sorted list, comparing each name with the
 * records already made. A record's shown name is provisional: it stays bare until a second disk
 * with the same name turns up.
 */
#include "monitor/dialogs/BucketConfigAndName.h"

#include <strings.h>

#include <memory>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"

namespace {

int CompareDisplayNamesIgnoringCase(BucketConfig* a, BucketConfig* b) {
  return strcasecmp(a->GetDisplayName(), b->GetDisplayName());
}

}  // namespace

BucketConfigAndName::BucketConfigAndName(BucketConfig* bucketConfig, const char* baseName, const char* displayName,
                                         bool duplicate)
    : bucketConfig(bucketConfig), baseName(baseName), displayName(displayName), duplicate(duplicate) {
  if (bucketConfig == nullptr) OV_THROW(xAssertFailed, "bucketConfig != NULL");
}

TamberArray<BucketConfigAndName>* BucketConfigAndName::BuildList(GlobalConfig& configuration) {
  configuration.buckets.Sort(&CompareDisplayNamesIgnoringCase);
  auto list = std::make_unique<TamberArray<BucketConfigAndName>>(true, 5, 25);
  for (BucketConfig* b = configuration.buckets.GetFirst(); b != nullptr; b = configuration.buckets.GetNext(b)) {
    const CStr name = b->GetDisplayName();
    // The number this disk would take, one more than the equal names before it. With two "Photos"
    // records listed, n runs 1, 2, 3 and the third shows "Photos [3]".
    int n = 1;
    bool duplicate = false;
    for (int i = 0; i < list->GetCount(); ++i) {
      BucketConfigAndName* earlier = list->GetAt(i);
      // Only exactly equal names count: "Backup" and "backup" sort together
      // but are told apart already.
      if (!earlier->baseName.EqualsCStr(name)) continue;
      duplicate = true;
      // Only the first holder can still be unmarked, and n is 1 when the loop meets it.
      if (!earlier->duplicate) {
        earlier->duplicate = true;
        earlier->displayName.AppendFormat(" [%d]", n);
      }
      ++n;
    }
    CStr shown = name;
    if (duplicate) shown.AppendFormat(" [%d]", n);
    list->Add(new BucketConfigAndName(b, name, shown, duplicate));
  }
  return list.release();
}
