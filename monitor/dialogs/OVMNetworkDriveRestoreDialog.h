// The restore of an online disk's own files (its network drive): as they
// are now ("Current backup"), as they were at a chosen moment ("Backup as
// of:") or from the archive of deleted files and earlier versions, into a
// chosen local folder, back to the local folder they were backed up from,
// or back to their folder on the online disk.
//
// The original folder is kept for the tree's selected folder and the
// "Restore To" choice together: a change of either computes it again, so
// a local path never becomes a remote destination or the reverse. With
// several folders restored to their original places, folders that have
// none are left out and named in one box.
//
// Ownership: the manager is borrowed (see OVMRestoreDialog).
// The radio buttons of each box form one toolkit group, so that one of
// them is always the set one (GTK cannot clear a lone radio button).
// Thread rule: GUI thread only; every listing is a synchronous call.
// Failures: a failed listing of the views is shown and leaves them empty; a
// failed folder walk adds nothing for that folder.
#pragma once

#include <functional>
#include <memory>

#include "monitor/dialogs/OVMRestoreDialog.h"

class DirectoryList;
class wxComboBox;
class wxDatePickerCtrl;

// The listings the dialog shows, each the caller's to own and each throwing
// the service's OVException.
struct NetworkDriveListings {
  // The folder as it is, archive folder included.
  std::function<std::unique_ptr<DirectoryList>(const char* path)> current;
  // The folder's newest versions that existed at unixTime.
  std::function<std::unique_ptr<DirectoryList>(const char* path, int64 unixTime)> asOf;

  // The calls of a connected manager proxy (borrowed) for bucketID.
  static NetworkDriveListings Of(OVManagerProxy* manager, int bucketID);
};

class OVMNetworkDriveRestoreDialog : public OVMRestoreDialog {
 public:
  static constexpr int kDateId = 10059;
  static constexpr int kHourId = 10060;
  static constexpr int kMinuteId = 10061;
  static constexpr int kHalfId = 10062;

  OVMNetworkDriveRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(864, 550),
                               long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                               const wxString& name = "dialogBox");

  // Listings other than the manager's (before Init or InitWith); the
  // manager's are used otherwise.
  void SetListings(NetworkDriveListings listings) { listings_ = std::move(listings); }

  // 0 "Current backup", 1 "Backup as of:", 2 "A deleted file or previous
  // version": the radio buttons follow, the tree is listed again in that
  // view and the last selected folder selected again.
  void SetRestoreType(int type);
  // Unix seconds of the moment the date and time boxes name, local time.
  int64 GetAsOfTime() const;
  // The original location of remotePath for the current view (see
  // GetAutoRestoreLocation in RestoreLocations.h); also the tooltip of the
  // radio button it belongs to.
  CStr GetAutoRestoreLocation(const char* remotePath, bool remote);

  wxDatePickerCtrl* dateControl() const { return date_; }
  wxComboBox* hourBox() const { return hour_; }
  wxComboBox* minuteBox() const { return minute_; }
  wxComboBox* halfBox() const { return half_; }
  wxButton* addFolderButton() const { return addFolderButton_; }
  // Clicks of the "Restore To" buttons (1 local folder, 0 original local,
  // 2 original remote), as the toolkit delivers them.
  void ChooseDestination(int destination);

 protected:
  void CreateSourceAndDestinationControls(wxSizer* sizer) override;
  void OnTreeSelectionChanged(wxTreeEvent& event) override;
  void OnRestoreFolder(wxCommandEvent& event) override;
  void OnRestoreFiles(wxCommandEvent& event) override;
  void FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) override;
  void ResetTree() override;
  wxString ThirdColumnTitle() const override { return "Backed Up"; }

 private:
  // Listings under way at once in "Add Folder to Restore": the store
  // answers each in about a tenth of a second, and a few at once keep the
  // walk from waiting on each in turn without crowding the service.
  static constexpr int kWalkListingsAhead = 4;

  // The listing calls: those set, else the manager's (made at first use).
  const NetworkDriveListings& Listings();
  std::unique_ptr<DirectoryList> GetDirectoryList(const char* path, bool stripResourceForks, int type);
  // The same from listings alone (any thread): the as-of time given.
  static std::unique_ptr<DirectoryList> ListFolder(const NetworkDriveListings& listings, const char* path,
                                                   bool stripResourceForks, int type, int64 asOfTime);
  // Sets the "Restore To" buttons and the folder controls, and computes the
  // original folder again for the new choice.
  void SetDestination(int destination);
  void UpdateOriginalFolder();
  // The chosen local folder (browsing when the text is empty); false when
  // the user cancelled.
  bool LocalDestination(CStr& folder);
  void OnSourceRadio(wxCommandEvent& event);
  void OnDestinationRadio(wxCommandEvent& event);
  void OnAsOfChanged(wxEvent& event);

  NetworkDriveListings listings_;
  wxDatePickerCtrl* date_ = nullptr;
  wxComboBox* hour_ = nullptr;
  wxComboBox* minute_ = nullptr;
  wxComboBox* half_ = nullptr;
  // The folder the original folder was computed for.
  CStr originPath_;
};
