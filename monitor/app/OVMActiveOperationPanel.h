// One running operation in the main window: a framed row with a gauge, the
// progress line, a help link for long waits and a "Cancel" button (named
// "<bucketID> <operationID>", which the window's click handler reads).
//
// Ownership: the sizer owns nothing beyond what a sizer does; its controls
// belong to the parent window, DestroyControls destroys them.
// Thread rule: GUI thread only.
#pragma once

#include <wx/sizer.h>

#include "monitor/app/ActivityProgress.h"

class wxButton;
class wxGauge;
class wxHyperlinkCtrl;
class wxStaticText;

class OVMActiveOperationPanel : public wxStaticBoxSizer {
 public:
  static constexpr int kCancelId = 10006;

  OVMActiveOperationPanel(int bucketID, int operationID, int orientation, wxWindow* parent, const wxString& title,
                          bool isBackupPanel, int displayFlags);

  // showRemaining: whether this row gives its run's time estimate.
  void UpdateProgress(int elapsed, long long progress, long long maximum, bool isCacheWrite, int displayFlags,
                      bool showRemaining = true);
  void DestroyControls();

  int bucketID() const { return bucketID_; }
  int operationID() const { return operationID_; }
  bool isBackupPanel() const { return isBackupPanel_; }
  wxStaticText* progressText() const { return progressText_; }

 private:
  int bucketID_;
  int operationID_;
  bool isBackupPanel_;
  wxGauge* gauge_ = nullptr;
  wxStaticText* progressText_ = nullptr;
  wxHyperlinkCtrl* helpLink_ = nullptr;
  wxButton* cancelButton_ = nullptr;
  KeptProgress kept_;
};
