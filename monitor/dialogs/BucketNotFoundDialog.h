// "Online Disk Not Found": an online disk of the configuration is gone from
// the storage account. The dialog offers the account's disks that the
// configuration does not use yet ("Apply to Online Disk", wxID_RESET), and
// "Remove Online Disk" (wxID_YES), "Restart Configuration" (wxID_SETUP) and
// "Exit" (wxID_CANCEL). It only chooses: the start-up recovery changes the
// configuration. wxID_EXIT when the configuration has no disk of that name.
//
// Ownership: the manager is borrowed; the dialog owns its disk list, and
// GetSelectedBucket's record lives as long as the dialog.
// Thread rule: GUI thread only.
#pragma once

#include <memory>
#include <string>

#include <wx/dialog.h>

class CredentialManager;
class FoundBucketInfo;
class FoundBucketInfoList;
class GlobalConfig;
class BucketConfig;
class wxListBox;

class BucketNotFoundDialog : public wxDialog {
 public:
  BucketNotFoundDialog(wxWindow* parent, const std::string& missingName, CredentialManager* manager);
  ~BucketNotFoundDialog() override;

  virtual void Init();
  // The account's disks the configuration does not use yet, or null.
  virtual std::unique_ptr<FoundBucketInfoList> GetBucketList();
  // The selected row's disk, or null.
  FoundBucketInfo* GetSelectedBucket() const;

  int ShowModal() override;

 private:
  void OnButton(wxCommandEvent& event);

  wxListBox* listBox_ = nullptr;
  std::unique_ptr<FoundBucketInfoList> found_;
  CredentialManager* manager_;
  std::unique_ptr<GlobalConfig> config_;
  BucketConfig* missing_ = nullptr;
  std::string missingName_;
  bool built_ = false;
};

// The variant that builds itself at once.
class StartupBucketNotFoundDialog : public BucketNotFoundDialog {
 public:
  StartupBucketNotFoundDialog(wxWindow* parent, const std::string& missingName, CredentialManager* manager);
};
