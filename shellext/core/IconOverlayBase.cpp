/*
 * Runs the cheaper refusals first and asks the sync databases last, so a refused path never starts
 * a lookup. The switch and the mount rules are asked anew on each call; the open database lives in
 * the helper between calls.
 */
#include "shellext/core/IconOverlayBase.h"

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "sync/SyncUtil.h"

IconOverlayBase::IconOverlayBase(const ServiceSwitches& switches, const MountRules& mounts,
                                 SyncStatusHelper::Clock clock)
    : switches(switches), mounts(mounts), helper(std::move(clock)) {}

SyncOverlayStatus IconOverlayBase::GetStatus(const char* path) {
  try {
    if (!switches.AreOverlaysEnabled()) return SyncOverlayStatus::None;
    if (path == nullptr || path[0] != '/') return SyncOverlayStatus::None;
    if (!SyncUtil::IsMonitorMutexPresent(true)) {
      // No lookup follows on this path, so the database must be closed here; the other early
      // returns leave it as it is.
      helper.CloseCurrent();
      return SyncOverlayStatus::None;
    }
    if (mounts.IsExcluded(path)) return SyncOverlayStatus::None;
    return helper.GetFileOrDirectoryStatus(path);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  } catch (...) {
    OV_DEBUG_PRINT(2, "IconOverlayBase::GetStatus(\"%s\"): unexpected failure", path != nullptr ? path : "");
  }
  return SyncOverlayStatus::None;
}
