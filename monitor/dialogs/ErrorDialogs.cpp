#include "monitor/dialogs/ErrorDialogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/collpane.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"

namespace {

constexpr int kCopyToClipboardId = 10031;
constexpr int kWrapWidth = 400;

wxStaticText* Text(wxWindow* parent, const char* text, bool bold) {
  auto* label = new wxStaticText(parent, wxID_ANY, wxString::FromUTF8(text));
  if (bold) {
    wxFont font = label->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    label->SetFont(font);
  }
  label->Wrap(parent->FromDIP(kWrapWidth));
  return label;
}

wxArtID ArtForLevel(int level) {
  switch (level) {
    case 0:
      return wxART_INFORMATION;
    case 1:
      return wxART_WARNING;
    case 2:
      return wxART_ERROR;
    default:
      return wxART_MISSING_IMAGE;
  }
}

}  // namespace

ExceptionMessageTexts ComposeExceptionMessage(int level, const OVException& exception, const char* heading,
                                              const char* messageOverride) {
  ExceptionMessageTexts texts;
  const std::string name = static_cast<const char*>(exception.GetCodeString());
  const std::string details = static_cast<const char*>(exception.GetErrorDetails());
  if (details.empty() && (messageOverride != nullptr || name.empty())) {
    texts.message = messageOverride != nullptr ? messageOverride : "";
  } else if (exception.GetCode() == xConsistencyCheck) {
    texts.message = details;
  } else {
    texts.message = name + " - " + details;
    const std::string serverCode = static_cast<const char*>(exception.GetServerCode());
    const std::string serverMessage = static_cast<const char*>(exception.GetServerMessage());
    if (!serverCode.empty() || !serverMessage.empty()) texts.message += "\n" + serverCode + ": " + serverMessage;
  }
  switch (exception.GetCode()) {
    case xServiceTransport:
      texts.heading = "Orvane is unable to communicate with the service.  Please ensure that the service is running.";
      break;
    case xGatewayTransport:
      texts.heading = "Orvane is unable to communicate with the remote service.";
      break;
    case xBadObjectHandle:
      texts.heading = "Another client has connected to the Orvane Service.";
      break;
    default:
      texts.heading = heading != nullptr ? heading : "";
      break;
  }
  texts.caption = level == 0 ? "Orvane Info" : level == 1 ? "Orvane Warning" : level == 2 ? "Orvane Error" : "";
  texts.details = static_cast<const char*>(OVException::GetReportText(level, &exception, texts.message.c_str()));
  return texts;
}

OVMErrorPanel::OVMErrorPanel(wxWindow* parent, wxWindowID id, const char* heading, const char* message,
                             const char* details, int level)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  const bool differ = std::string(heading) != message;
  wxStaticText* headingText = Text(this, heading, differ);
  wxStaticText* messageText = differ ? Text(this, message, false) : nullptr;
  headingText->SetMinSize(wxSize(FromDIP(kWrapWidth), -1));

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  if (level >= 0 && level <= 2) {
    auto* picture = new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmapBundle(ArtForLevel(level), wxART_MESSAGE_BOX),
                                       wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    row->Add(picture, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, FromDIP(10));
  }
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(headingText, 0, wxALIGN_LEFT | wxEXPAND | wxALL, FromDIP(10));
  if (messageText != nullptr) column->Add(messageText, 0, wxALIGN_LEFT | wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT, FromDIP(10));
  column->Add(buttons, 0, wxEXPAND);
  row->Add(column, 1);
  sizer->Add(row, 0);

  if (details != nullptr) {
    auto* pane = new wxCollapsiblePane(this, wxID_ANY, "Details", wxDefaultPosition, wxDefaultSize,
                                              wxTAB_TRAVERSAL | wxNO_BORDER, wxDefaultValidator, "collapsiblePane");
    wxWindow* inside = pane->GetPane();
    auto* paneSizer = new wxBoxSizer(wxVERTICAL);
    detailsText_ = new wxTextCtrl(inside, wxID_ANY, wxString::FromUTF8(std::string(heading) + "\n\n" + details),
                                  wxDefaultPosition, inside->FromDIP(wxSize(400, 300)), wxTE_MULTILINE | wxTE_READONLY,
                                  wxDefaultValidator, "text");
    paneSizer->Add(detailsText_, 1, wxEXPAND | wxALL, FromDIP(5));
    paneSizer->Add(new wxButton(inside, kCopyToClipboardId, "Copy to Clipboard"), 0, wxLEFT | wxRIGHT | wxBOTTOM,
                   FromDIP(5));
    inside->SetSizer(paneSizer);
    pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) {
      if (wxWindow* top = wxGetTopLevelParent(this)) top->Fit();
    });
    sizer->Add(pane, 0, wxEXPAND | wxALL, FromDIP(5));
    Bind(wxEVT_BUTTON, &OVMErrorPanel::OnCopyToClipboard, this, kCopyToClipboardId);
  } else {
    sizer->AddSpacer(FromDIP(10));
  }
}

void OVMErrorPanel::OnCopyToClipboard(wxCommandEvent&) {
  if (detailsText_ != nullptr) CopyTextToClipboard(detailsText_->GetValue());
}

void CopyTextToClipboard(const wxString& text) {
  if (wxTheClipboard->Open()) {
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
  } else {
    wxMessageBox("Failed to open clipboard", "Clipboard Error", wxOK | wxICON_ERROR);
  }
}

void ShowErrorDialog(wxWindow* parent, const char* caption, const char* heading, const char* message,
                     const char* details, int level) {
  wxDialog dialog(parent, wxID_ANY, wxString::FromUTF8(caption), wxDefaultPosition, wxSize(400, 300),
                  wxDEFAULT_DIALOG_STYLE, "dialog");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new OVMErrorPanel(&dialog, wxID_ANY, heading, message, details, level), 1, wxEXPAND);
  dialog.SetSizerAndFit(sizer);
  dialog.Centre(wxBOTH);
  dialog.ShowModal();
}

void ShowExceptionMessage(int level, const OVException& exception, const char* heading, const char* messageOverride) {
  const ExceptionMessageTexts texts = ComposeExceptionMessage(level, exception, heading, messageOverride);
  ShowErrorDialog(nullptr, texts.caption.c_str(), texts.heading.c_str(), texts.message.c_str(), texts.details.c_str(),
                  level);
}
