/*
 * Runs the bucket query on a worker thread and hands the sorted list to a window as an event. The
 * list belongs to the worker until it is released into the event; a failure or a stop request
 * before that frees it.
 */
#include "monitor/dialogs/BackgroundBucketLister.h"

#include <cstring>
#include <memory>

#include "config/FoundBucketInfo.h"
#include "net/TamberWebServices.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/CredentialRepair.h"

wxDEFINE_EVENT(EVT_OVM_BUCKET_LIST, wxCommandEvent);

namespace {

int CompareDisplayNames(FoundBucketInfo* a, FoundBucketInfo* b) {
  return strcmp(a->displayName, b->displayName);
}

}  // namespace

BackgroundBucketLister* BackgroundBucketLister::Create(CredentialManager* manager, wxEvtHandler* target) {
  return new BackgroundBucketLister(manager, target);
}

BackgroundBucketLister::BackgroundBucketLister(CredentialManager* manager, wxEvtHandler* target)
    : AsyncThread("BackgroundBucketLister"), manager_(manager), target_(target) {}

// Waits here, while the members and the override that the thread uses still exist.
BackgroundBucketLister::~BackgroundBucketLister() { StopAndWait(); }

int BackgroundBucketLister::ExecuteAsyncThread() {
  std::unique_ptr<FoundBucketInfoList> list;
  try {
    list = manager_->GetBucketList();
    if (list) list->Sort(&CompareDisplayNames);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BackgroundBucketLister::ExecuteAsyncThread");
    if (g_debugLevel > 1) ReportError(2, &e, "Some buckets will not be displayed: %s", static_cast<const char*>(e.GetErrorDetails()));
    list.reset();
  }
  // Asked to stop while the query ran: the window may be gone.
  if (IsStopRequested()) return 0;
  auto* event = new wxCommandEvent(EVT_OVM_BUCKET_LIST, -1);
  // The event does not own its client data, so the handler must delete the list.
  event->SetClientData(list.release());
  // QueueEvent takes the event over and may be called from a worker thread.
  target_->QueueEvent(event);
  return 0;
}
