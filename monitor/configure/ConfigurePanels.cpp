/*
 * Provides the common ground of the configure dialog's pages: a base that holds the dialog,
 * configuration and disk pointers, a settings page with a header, and the welcome page.
 * CreateControls runs after construction and from base to derived, and each level leaves
 * contentSizer pointing to where the next one adds its controls. Two helpers supply the disk type
 * text and the large header pictures.
 */
#include "monitor/configure/ConfigurePanels.h"

#include <wx/artprov.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "config/OVConfiguration.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/IconPack.h"

OVMConfigurePanel::OVMConfigurePanel(wxWindow* parent, OVMConfigureDialog* dialogIn, GlobalConfig* globalConfigIn,
                                     BucketConfig* bucketConfigIn, void* itemDataIn)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"),
      dialog(dialogIn),
      globalConfig(globalConfigIn),
      bucketConfig(bucketConfigIn),
      itemData(itemDataIn) {}

void OVMConfigurePanel::CreateControls() {
  // SetSizer gives the sizer to the window, which deletes it; contentSizer is a second pointer to
  // it and owns nothing.
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  contentSizer = sizer;
}

void SettingsPanel::CreateControls() {
  // The base version must come first, as it creates the sizer that GetSizer returns on the next
  // line. Title, picture and description come from pure virtual methods, which is why this work
  // cannot be done in a constructor.
  OVMConfigurePanel::CreateControls();
  wxSizer* panelSizer = GetSizer();
  panelSizer->AddSpacer(FromDIP(5));
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* header = new wxBoxSizer(wxHORIZONTAL);
  header->Add(new wxStaticBitmap(this, wxID_ANY, GetBitmap()), 0, wxALIGN_CENTER_VERTICAL);
  header->AddSpacer(FromDIP(5));
  auto* texts = new wxBoxSizer(wxVERTICAL);
  // Kept in a member so that a page can replace the text later, when it knows the disk's name.
  titleText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(GetTitle()), 12, 0, 0);
  titleText->SetName("pageTitle");
  texts->Add(titleText, 0);
  descriptionText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(GetDescription()), 8, 0, 460);
  texts->Add(descriptionText, 0);
  header->Add(texts, 0, wxALIGN_CENTER_VERTICAL);
  column->Add(header, 0, wxEXPAND);
  column->AddSpacer(FromDIP(20));
  panelSizer->Add(column, 100, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(20));
  // From here on contentSizer is the column under the header and no longer the panel's outer
  // sizer, so a derived page's controls land below the description with the same side margins.
  contentSizer = column;
}

WelcomePanel::WelcomePanel(wxWindow* parent, OVMConfigureDialog* dialogIn, GlobalConfig* globalConfigIn,
                           BucketConfig* bucketConfigIn, void* itemDataIn)
    : OVMConfigurePanel(parent, dialogIn, globalConfigIn, bucketConfigIn, itemDataIn) {}

void WelcomePanel::CreateControls() {
  OVMConfigurePanel::CreateControls();
  contentSizer->AddSpacer(FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  OVStaticText* title = CreateStaticText(this, wxID_ANY, "Welcome to Orvane", 12, wxFONTWEIGHT_BOLD, 0);
  title->SetName("pageTitle");
  column->Add(title, 0);
  column->AddSpacer(FromDIP(10));
  column->Add(CreateStaticText(this, wxID_ANY,
                               "You have already configured the most important settings for Orvane during the "
                               "initial setup process.\n\nUse the tree on the left hand side to navigate through "
                               "the various options available. Some useful web links are provided below to help "
                               "you get started using the software.",
                               0, 0, 430),
              0);
  column->AddSpacer(FromDIP(10));
  const ConfigureSettings& settings = GetConfigureSettings();
  struct Link {
    const char* icon;
    const char* text;
    std::string target;
  };
  // The order matters: the fallback pictures in themed are matched to these entries by position,
  // so a link added here needs its picture at the same index there.
  const Link links[] = {
      {"kaboodle", "Getting started tutorial and walkthrough video", settings.helpHost + "/redir.ashx?urlindex=walkthrough"},
      {"help", "Orvane Online Manual", settings.helpHost + "/redir.ashx?urlindex=manual"},
      {"chat", "Orvane Support", settings.supportSite},
      {"kdmconfig", "Invite a friend to try Orvane", settings.helpHost + "/redir.ashx?urlindex=invite"},
  };
  const char* themed[] = {"media-playback-start", "help-browser", "user-available", "mail-send"};
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  int i = 0;
  for (const Link& link : links) {
    wxBitmapBundle bundle = IconPackBundle(link.icon);
    // The themed picture is used when the icon pack yields no valid bundle; for the second link
    // that is "help-browser" in place of "help".
    if (!bundle.IsOk()) bundle = wxArtProvider::GetBitmapBundle(themed[i], wxART_MENU, wxSize(16, 16));
    grid->Add(new wxStaticBitmap(this, wxID_ANY, bundle), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxHyperLink(this, wxID_ANY, link.text, wxString::FromUTF8(link.target)), 0,
              wxALIGN_CENTER_VERTICAL);
    ++i;
  }
  column->Add(grid, 0);
  contentSizer->Add(column, 100, wxEXPAND | wxLEFT, FromDIP(20));
}

// Format 2 alone gets a region, read from the storage name: "abc-us/disk" gives "Online Disk Type:
// Orvane 2.0 (US)", and a name without "-us/" gives "(EU)". Format 3 ends after "Orvane 2.0NX",
// and a number outside 0 to 3 reads "Unknown Type".
std::string OnlineDiskTypeText(const BucketConfig& bucketConfig) {
  const int format = bucketConfig.GetDiskFormat();
  const char* name = format == 0   ? "Compatible"
                     : format == 1 ? "Orvane 1.0"
                     : format == 2 ? "Orvane 2.0"
                     : format == 3 ? "Orvane 2.0NX"
                                   : "Unknown Type";
  std::string text = std::string("Online Disk Type: ") + name;
  if (format == 2) {
    const std::string bucketName = static_cast<const char*>(bucketConfig.bucketName.GetValue());
    text += bucketName.find("-us/") != std::string::npos ? " (US)" : " (EU)";
  }
  return text;
}

wxBitmapBundle PageBitmap(const char* iconName) {
  // The pack's own icon wins. Otherwise "up", for example, becomes the theme's "go-up", while a
  // name that is not in the table, such as "filesync", ends with the general information picture.
  if (const char* svg = FindIconPackSvg(iconName)) return wxBitmapBundle::FromSVG(svg, wxSize(48, 48));
  struct Themed {
    const char* name;
    const char* art;
  };
  static const Themed kThemed[] = {
      {"kcmsystem", "preferences-system"},     {"kgpg_identity", "avatar-default"},
      {"network", "network-workgroup"},        {"pipe", "network-transmit-receive"},
      {"kdmconfig", "emblem-shared"},          {"up", "go-up"},
      {"down", "go-down"},
  };
  for (const Themed& themed : kThemed) {
    // Made a std::string so that the characters are compared and not the two pointers; iconName
    // must not be null.
    if (std::string(themed.name) == iconName) {
      return wxArtProvider::GetBitmapBundle(themed.art, wxART_OTHER, wxSize(48, 48));
    }
  }
  return wxArtProvider::GetBitmapBundle(wxART_INFORMATION, wxART_OTHER, wxSize(48, 48));
}
