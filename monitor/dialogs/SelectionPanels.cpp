/*
 * Builds three small text panels for the dialog's options area. Each constructor gets its column
 * from InnerColumn and adds its controls to it; texts are wrapped to WrapWidth when they are set,
 * whether in the constructor or later by a setter. The controls and sizers belong to the panel
 * window and go with it, so the stored pointers are not deleted here.
 */
#include "monitor/dialogs/SelectionPanels.h"

#include <wx/sizer.h>

wxIMPLEMENT_ABSTRACT_CLASS(SelectionPanelBase, wxPanel);

namespace {

// The panel's sizer with its one inner column, 10 pixels in from every side.
wxBoxSizer* InnerColumn(wxWindow* panel, const wxSize& minimum) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  // As the only item of top, the inner column gets the full height whatever its proportion above
  // 0.
  top->Add(inner, 100, wxEXPAND | wxALL, panel->FromDIP(10));
  // A caller without a minimum passes wxDefaultSize, which is (-1, -1) and is no size to scale or
  // set.
  if (minimum != wxDefaultSize) top->SetMinSize(panel->FromDIP(minimum));
  panel->SetSizer(top);
  return inner;
}

wxStaticText* Text(wxWindow* parent, const wxString& label) {
  return new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText");
}

}  // namespace

SelectionPanelBase::SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      controller_(controller) {}

InformationPanel::InformationPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  wxBoxSizer* inner = InnerColumn(this, wxSize(250, 1));
  text_ = Text(this, wxString());
  inner->Add(text_);
}

void InformationPanel::SetText(const char* text) {
  text_->SetLabel(wxString::FromUTF8(text != nullptr ? text : ""));
  // Wrap puts line breaks into the label itself, so it has to follow SetLabel on each change, and
  // GetText returns the text with those breaks. Layout then places the text at its new size.
  text_->Wrap(WrapWidth());
  Layout();
}

ChildFolderPanel::ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  wxBoxSizer* inner = InnerColumn(this, wxDefaultSize);
  wxStaticText* parentText = Text(this, "This folder will be backed up based on the settings for the parent folder.");
  parentText->Wrap(WrapWidth());
  inner->Add(parentText);
  inner->AddSpacer(FromDIP(10));
  excluded_ = new wxCheckBox(this, kExcludeId, "Do not backup this folder", wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "check");
  inner->Add(excluded_);
  inner->AddSpacer(FromDIP(10));
  wxStaticText* filesText = Text(this, "You can also exclude individual files by un-checking them in the files list.");
  filesText->Wrap(WrapWidth());
  inner->Add(filesText);
}

ExcludedFolderPanel::ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  wxBoxSizer* inner = InnerColumn(this, wxSize(250, 100));
  text_ = Text(this, wxString());
  inner->Add(text_);
}

void ExcludedFolderPanel::SetExcludedReason(int reason) {
  text_->SetLabel(reason == 8
                      ? "This folder will not be backed up because it is excluded based on a wildcard rule."
                      : "This folder will not be backed up because a parent folder has been manually excluded.");
  text_->Wrap(WrapWidth());
  Layout();
}
