// Fetches the account's online disks (configured or not) on a thread of its
// own, so that the slow account query does not hold up the window, and
// posts them sorted by name to the window as EVT_OVM_BUCKET_LIST. The
// event's client data is a FoundBucketInfoList* the window takes over, or
// null when the query failed.
//
// The owner keeps the lister and deletes it before starting another one or
// when the window closes; deleting waits for the query to end and drops its
// answer, so nothing reaches a window that is going away.
#pragma once

#include <wx/event.h>

#include "foundation/threads/AsyncThread.h"

class CredentialManager;

wxDECLARE_EVENT(EVT_OVM_BUCKET_LIST, wxCommandEvent);

class BackgroundBucketLister : public AsyncThread {
 public:
  // Not started: the caller starts it with StartAsyncThread. manager and
  // target are borrowed.
  static BackgroundBucketLister* Create(CredentialManager* manager, wxEvtHandler* target);

  ~BackgroundBucketLister() override;

 protected:
  int ExecuteAsyncThread() override;

 private:
  BackgroundBucketLister(CredentialManager* manager, wxEvtHandler* target);

  CredentialManager* manager_;
  wxEvtHandler* target_;
};
