// The two options of a restore: whether files that already exist at the
// destination are skipped, and whether owner, group and security
// attributes are restored. The options are the restore list's
// "restoreOptions" bits; bits other than these two pass through unchanged.
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;

// Only files missing at the destination are restored.
inline constexpr int kRestoreMissingOnly = 0x4;
// Owner, group and security attributes are not restored.
inline constexpr int kRestoreWithoutAttributes = 0x1;

// The options with the two boxes' states applied to options.
int ApplyRestoreOptionBoxes(int options, bool missingOnly, bool restoreAttributes);

class RestoreOptionsDialog : public wxDialog {
 public:
  RestoreOptionsDialog(wxWindow* parent, int options);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetRestoreOptions() const { return options_; }

  wxCheckBox* missingOnlyBox() const { return missingOnly_; }
  wxCheckBox* attributesBox() const { return attributes_; }

 private:
  int options_;
  wxCheckBox* missingOnly_ = nullptr;
  wxCheckBox* attributes_ = nullptr;
};
