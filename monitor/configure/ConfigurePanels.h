// The pages of the configure dialog: the base every page derives from (its
// dialog, the dialog's configuration copy, the online disk it is about and a
// sizer to fill), the settings page with its common header (picture, title,
// description) and the welcome page shown when no settings item is chosen.
//
// Data transfer: a page builds its controls once, fills them in
// TransferDataToWindow when it is shown and writes them back into the copy
// in TransferDataFromWindow when it is left. A control the user did not
// touch writes the stored value back unchanged, also where the control
// cannot show that value (an hour between the entries, a rate below the
// control's range): UnchangedChoice remembers what the page showed.
//
// Thread rule: GUI thread.
#pragma once

#include <string>

#include <wx/bmpbndl.h>
#include <wx/panel.h>

class BucketConfig;
class GlobalConfig;
class OVMConfigureDialog;
class wxBoxSizer;
class wxSizer;
class OVStaticText;

class OVMConfigurePanel : public wxPanel {
 public:
  OVMConfigurePanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                    BucketConfig* bucketConfig, void* itemData);

  // Builds the page's controls; an override first calls its base version.
  virtual void CreateControls();

  OVMConfigureDialog* dialog;
  GlobalConfig* globalConfig;
  BucketConfig* bucketConfig;
  void* itemData;
  wxSizer* contentSizer = nullptr;
};

class SettingsPanel : public OVMConfigurePanel {
 public:
  using OVMConfigurePanel::OVMConfigurePanel;

  void CreateControls() override;
  virtual std::string GetTitle() = 0;
  virtual wxBitmapBundle GetBitmap() = 0;
  virtual std::string GetDescription() = 0;

  OVStaticText* titleText = nullptr;
  OVStaticText* descriptionText = nullptr;
};

class WelcomePanel : public OVMConfigurePanel {
 public:
  WelcomePanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig, BucketConfig* bucketConfig,
               void* itemData);
  void CreateControls() override;
};

// "Online Disk Type: %s (%s)" with US or EU for the 2.0 format, else
// "Online Disk Type: %s".
std::string OnlineDiskTypeText(const BucketConfig& bucketConfig);

// The page's large picture: the iconpack icon of that name at 48 × 48, or
// the desktop theme's picture of the same meaning when the pack has none.
wxBitmapBundle PageBitmap(const char* iconName);

// Builds a concrete page: its constructor's CreateControls, and when that
// throws, the partly built page destroyed before the exception goes on.
template <class Page, class... Args>
Page* BuildPage(Args&&... args) {
  auto* page = new Page(std::forward<Args>(args)...);
  try {
    page->CreateControls();
  } catch (...) {
    page->Destroy();
    throw;
  }
  return page;
}
