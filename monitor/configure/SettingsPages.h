// The application-wide pages of the configure dialog: application settings,
// the product account with the Amazon S3 accounts, the network (proxy,
// SSL, large windows, Lorvex), bandwidth limits and file sharing. Each edits
// the dialog's configuration copy; the account buttons send the copy at once.
//
// Thread rule: GUI thread. "Verify" runs the online check on the network
// tester's worker while the GUI thread keeps drawing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "monitor/configure/ConfigurePanels.h"
#include "monitor/dialogs/SortableListCtrl.h"

class ConfigRateLimit;
class OVException;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxRadioButton;
class wxSpinCtrl;
class wxTextCtrl;

// A read-only choice's selection as the page showed it: left alone, the
// stored value goes back unchanged even where no entry stands for it.
struct ShownChoice {
  // -1 is also wxNOT_FOUND, which a choice control reports when nothing is selected. A stored
  // value without an entry leaves -1 here: if the user picks nothing, Touched(-1) is false and the
  // value stays, while picking entry 2 makes Touched(2) true. Going from entry 3 to 5 and back to
  // 3 counts as untouched.
  int index = -1;
  bool Touched(int now) const { return now != index; }
};

class AppOptionsPanel : public SettingsPanel {
 public:
  static constexpr int kBrowseId = 10066;
  static constexpr int kOverlaysId = 10067;
  static constexpr int kRemoveConfigurationId = 10134;
  static constexpr int kChangePasswordId = 10177;

  // Only passes its arguments on; the control pointers start null and CreateControls needs its own
  // call on the finished object. Called from the SettingsPanel constructor, it would not reach
  // this override.
  AppOptionsPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                  BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Application Settings"; }
  wxBitmapBundle GetBitmap() override { return PageBitmap("kcmsystem"); }
  std::string GetDescription() override { return "These settings apply to all online disks and backup jobs."; }
  bool Validate() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnBrowseCacheDirectory(wxCommandEvent& event);
  void OnRemoveConfiguration(wxCommandEvent& event);

  // Child windows belong to their wxWidgets parent, which destroys them with itself, so these
  // pointers must not be deleted here.
  wxTextCtrl* computerName = nullptr;
  wxComboBox* passwordPrompt = nullptr;
  wxComboBox* activityLog = nullptr;
  wxTextCtrl* cacheDirectory = nullptr;
  wxCheckBox* updateCheck = nullptr;
  wxCheckBox* syncOverlays = nullptr;
  wxCheckBox* libnotify = nullptr;

 private:
  ShownChoice shownLog_;

  // The macro sets access levels of its own, so it stays last in the class: a member added below
  // it would not be private.
  wxDECLARE_EVENT_TABLE();
};

// wxListCtrl calls the two overrides only in virtual mode, where the control stores no rows and
// asks for those it draws. The row count then has to be set again whenever the accounts change, or
// rows beyond the data may be asked for.
class AmazonAccountsListCtrl : public SortableListCtrl {
 public:
  AmazonAccountsListCtrl(GlobalConfig* globalConfig, wxWindow* parent, wxWindowID id, const wxPoint& position,
                         const wxSize& size);
  wxString OnGetItemText(long item, long column) const override;
  wxItemAttr* OnGetItemAttr(long item) const override;

 private:
  // Borrowed: the class has no destructor that frees it, and the configuration must outlive the
  // list, since a repaint can come at any time.
  GlobalConfig* globalConfig_;
  // OnGetItemAttr returns a pointer that the control reads after the call, so the attribute cannot
  // be a local variable; mutable lets the const function change it. One object can serve row after
  // row, provided each call sets it up afresh.
  mutable wxItemAttr attr_;
};

class AmazonAccountsMiniPanel : public wxPanel {
 public:
  static constexpr int kListId = 10142;
  static constexpr int kAddId = 10139;
  static constexpr int kChangeId = 10140;
  static constexpr int kRemoveId = 10141;

  AmazonAccountsMiniPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig);
  bool TransferDataToWindow() override;
  // Nothing is left to collect, as the buttons send their changes at once. By wxWidgets
  // convention, false would report a failed transfer.
  bool TransferDataFromWindow() override { return true; }

  void OnSelectionChanged(wxListEvent& event);
  void OnAdd(wxCommandEvent& event);
  void OnChange(wxCommandEvent& event);
  void OnRemove(wxCommandEvent& event);

  AmazonAccountsListCtrl* list = nullptr;

 private:
  GlobalConfig* globalConfig_;
  OVMConfigureDialog* dialog_;
  wxButton* change_ = nullptr;
  wxButton* remove_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

// The removal question for selected accounts used by disks online disks.
std::string BuildRemoveAccountsQuestion(int selected, int disks);

class AccountPanel : public SettingsPanel {
 public:
  AccountPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig, BucketConfig* bucketConfig,
               void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Orvane Account"; }
  wxBitmapBundle GetBitmap() override { return PageBitmap("kgpg_identity"); }
  std::string GetDescription() override {
    return "Your Orvane account holds your online disks and backups; the Amazon S3 accounts below are your own "
           "storage accounts that online disks may use.";
  }
  // Being virtual, it reaches a derived page's override even when called through a pointer to this
  // member, which is what an event table stores.
  virtual void OnRemoveConfiguration(wxCommandEvent& event);
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  AmazonAccountsMiniPanel* accounts = nullptr;

 private:
  wxStaticText* loginName_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

class NetworkSettingsPanel : public SettingsPanel {
 public:
  static constexpr int kLorvexId = 10174;
  // BandwidthLimitingPanel::kUploadId has the same number. Command events climb from a control
  // through its parents and do not cross to a sibling page, so each panel's event table sees its
  // own. A search by id from a common parent could return either control.
  static constexpr int kProxyId = 10178;
  static constexpr int kVerifyId = 10081;

  NetworkSettingsPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                       BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Network Settings"; }
  wxBitmapBundle GetBitmap() override { return PageBitmap("network"); }
  std::string GetDescription() override {
    return "These settings control all network connections made by Orvane.\nOrvane makes only outgoing TCP "
           "connections on ports 80 and 443.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnUseProxy(wxCommandEvent& event);
  void OnUseLorvex(wxCommandEvent& event);
  void OnVerifyProxy(wxCommandEvent& event);

  wxCheckBox* useSSL = nullptr;
  wxCheckBox* largeWindows = nullptr;
  wxCheckBox* useLorvex = nullptr;
  wxCheckBox* useProxy = nullptr;
  wxPanel* proxyPanel = nullptr;
  wxComboBox* proxyType = nullptr;
  wxTextCtrl* host = nullptr;
  wxTextCtrl* userName = nullptr;
  wxTextCtrl* password = nullptr;

 private:
  ShownChoice shownType_;
  // OVException is only forward declared here, and unique_ptr needs the complete type to delete
  // it. A source file that creates or destroys this panel must therefore include its definition.
  std::unique_ptr<OVException> failure_;

  wxDECLARE_EVENT_TABLE();
};

// The proxy types in the order shown, and the index of a stored type (-1
// for one beyond the list).
int ProxyTypeOfChoice(int index);
// The -1 clears a combo box when passed to SetSelection and equals the starting index of
// ShownChoice. A type beyond the list thus counts as untouched until the user picks an entry, and
// -1 need not go to ProxyTypeOfChoice.
int ChoiceOfProxyType(int type);

class BandwidthLimitingPanel : public SettingsPanel {
 public:
  static constexpr int kUploadId = 10178;
  static constexpr int kDownloadId = 10179;
  static constexpr int kRadioId = 10180;

  BandwidthLimitingPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                         BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Bandwidth Limiting"; }
  wxBitmapBundle GetBitmap() override { return PageBitmap("pipe"); }
  std::string GetDescription() override {
    return "Orvane can limit how much of your Internet bandwidth it uses, to make sure that bandwidth is available "
           "for other applications like web browsing, VOIP and games. You can change these settings without "
           "interrupting transfers in progress.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void UpdateControls();
  // UpdateControls takes nothing from the event, so code can also call it directly after setting a
  // check box with SetValue, which sends no event.
  void OnUpdateControls(wxCommandEvent&) { UpdateControls(); }

  // One direction's controls.
  struct Direction {
    wxCheckBox* enable = nullptr;
    wxSpinCtrl* rate = nullptr;
    wxPanel* timePanel = nullptr;
    wxRadioButton* always = nullptr;
    wxRadioButton* between = nullptr;
    wxPanel* hourPanel = nullptr;
    wxComboBox* start = nullptr;
    wxComboBox* end = nullptr;
    // A spin control has no index to compare, so the shown number itself is kept. It can differ
    // from the stored rate, because wxSpinCtrl holds only values within its range.
    int shownRate = 0;
    ShownChoice shownStart;
    ShownChoice shownEnd;
  };
  Direction upload;
  Direction download;

 private:
  void BuildDirection(Direction& direction, bool isUpload);
  // Show reads a limit and Take changes one, so Show has to come first: until the shown values are
  // filled they are 0 and -1, and an ordinary selection would look like an edit.
  void Show(Direction& direction, const ConfigRateLimit& limit);
  void Take(Direction& direction, ConfigRateLimit& limit);

  wxDECLARE_EVENT_TABLE();
};

// The 24 hour choices in the locale's time format without seconds.
std::vector<wxString> HourChoices();

class FileSharingSettingsPanel : public SettingsPanel {
 public:
  static constexpr int kEnableId = 10094;

  FileSharingSettingsPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                           BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "File Sharing"; }
  wxBitmapBundle GetBitmap() override { return PageBitmap("kdmconfig"); }
  std::string GetDescription() override {
    return "Orvane allows you to share files with other users over the Internet. One of your online disks should be "
           "selected for sharing files. If a file is shared on your local system that is not on an online disk, it "
           "will be copied to the online disk specified below.";
  }
  // A derived page that overrides this should override GetLinkURL too, so that the text and its
  // target still match.
  virtual std::string GetLinkText() { return "View your shared files"; }
  virtual std::string GetLinkURL();
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void OnEnableSharing(wxCommandEvent& event);

  std::vector<std::pair<std::string, int>> shareable;
  bool noDisks = false;
  wxPanel* messagePanel = nullptr;
  wxStaticText* noneAllowed = nullptr;
  wxStaticText* noneConfigured = nullptr;
  wxCheckBox* enable = nullptr;
  wxStaticText* diskLabel = nullptr;
  wxComboBox* disk = nullptr;
  // Held as a plain wxWindow, so only calls common to all windows, such as Show and Enable, work
  // without a cast.
  wxWindow* link = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};
