/*
 * Builds and updates the row of one running operation: a column of gauge, progress line and help
 * link, with a Cancel button beside it. UpdateProgress passes the raw counts through kept_ and
 * ComputeActivityProgress and shows the result, touching a control only when its content differs.
 * DestroyControls must run before the sizer is removed, as its controls are windows of their own.
 */
#include "monitor/app/OVMActiveOperationPanel.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "disk/OperationTypes.h"
#include "monitor/app/ActivityProgress.h"

namespace {
// The maker's help pages; only the page names are fixed.
constexpr const char kHelpHost[] = "https://www.orvane.com";
}  // namespace

OVMActiveOperationPanel::OVMActiveOperationPanel(int bucketID, int operationID, int orientation, wxWindow* parent,
                                                 const wxString& title, bool isBackupPanel, int displayFlags)
    : wxStaticBoxSizer(orientation, parent, title),
      bucketID_(bucketID),
      operationID_(operationID),
      isBackupPanel_(isBackupPanel) {
  GetStaticBox()->SetName("ActiveOperationPanel");
  wxWindow* box = GetStaticBox();
  auto* column = new wxBoxSizer(wxVERTICAL);
  // The range of 100 lets UpdateProgress set the percentage as it is.
  gauge_ = new wxGauge(box, wxID_ANY, 100, wxDefaultPosition, box->FromDIP(wxSize(50, 10)),
                       wxGA_HORIZONTAL | wxGA_SMOOTH);
  column->Add(gauge_, 0, wxEXPAND);
  progressText_ = new wxStaticText(box, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  column->Add(progressText_, 0, wxEXPAND);
  const wxString page = isBackupPanel ? "/redir.ashx?urlindex=backuptime" : "/redir.ashx?urlindex=uploadtime";
  helpLink_ = new wxHyperlinkCtrl(box, wxID_ANY, "Questions about the time remaining?", wxString(kHelpHost) + page);
  helpLink_->Hide();
  column->Add(helpLink_, 0);
  Add(column, 100, wxEXPAND);
  // Without a button cancelButton_ stays null, which DestroyControls allows for.
  if ((displayFlags & kOpFlagNoCancel) != 0) return;
  // The name carries the command's target: disk 3 and operation 42 give "3 42".
  cancelButton_ = new wxButton(box, kCancelId, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               wxString::Format("%d %d", bucketID, operationID));
  Add(cancelButton_, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, box->FromDIP(5));
}

void OVMActiveOperationPanel::UpdateProgress(int elapsed, long long progress, long long maximum, bool isCacheWrite,
                                             int displayFlags, bool showRemaining) {
  const int64 done = kept_.Next(progress, maximum, displayFlags);
  const ActivityProgress shown =
      ComputeActivityProgress(elapsed, done, maximum, isCacheWrite, displayFlags, isBackupPanel_, showRemaining);
  if (gauge_ != nullptr) {
    // A pulse is for work whose share done cannot be told; otherwise the gauge is set only when
    // its percentage changes, which spares a repaint.
    if (shown.pulse) {
      gauge_->Pulse();
    } else if (gauge_->GetValue() != shown.percent) {
      gauge_->SetValue(shown.percent);
    }
  }
  // Once shown the link stays, even if a later update no longer asks for it. The whole window is
  // laid out again, since the row has grown.
  if (shown.showHelpLink && helpLink_ != nullptr && !helpLink_->IsShown()) {
    helpLink_->Show();
    if (wxWindow* top = wxGetTopLevelParent(GetStaticBox())) top->Layout();
  }
  const wxString text = wxString::FromUTF8(shown.text);
  if (progressText_ != nullptr && progressText_->GetLabel() != text) progressText_->SetLabel(text);
}

void OVMActiveOperationPanel::DestroyControls() {
  for (wxWindow* control : {static_cast<wxWindow*>(gauge_), static_cast<wxWindow*>(progressText_),
                            static_cast<wxWindow*>(cancelButton_), static_cast<wxWindow*>(helpLink_)}) {
    if (control != nullptr) {
      Detach(control);
      control->Destroy();
    }
  }
  // With the pointers null a second call does nothing, and a late UpdateProgress skips each
  // control.
  gauge_ = nullptr;
  progressText_ = nullptr;
  cancelButton_ = nullptr;
  helpLink_ = nullptr;
}
