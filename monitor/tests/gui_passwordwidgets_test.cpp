// The password and proxy widgets in this process on a private display, with
// no service behind them: the online-disk password panel carries the typed
// texts between its plain and masked pairs and compares them exactly; the
// prompt without "Clear..." offers only OK and Cancel; the proxy dialog
// shows the fields of an address and gives back an HTTP address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/OVMProxyDialog.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

// The text fields of window in creation order.
std::vector<wxTextCtrl*> Fields(wxWindow* window) {
  std::vector<wxTextCtrl*> fields;
  for (wxWindow* child : window->GetChildren()) {
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) fields.push_back(field);
    for (wxTextCtrl* inner : Fields(child)) fields.push_back(inner);
  }
  return fields;
}

bool HasButton(wxWindow* window, int id) {
  for (wxWindow* child : window->GetChildren()) {
    if (dynamic_cast<wxButton*>(child) != nullptr && child->GetId() == id) return true;
  }
  return false;
}

TEST(PasswordWidgetsInProcessTest, PanelPromptAndProxyDialog) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "password widgets");
    auto* panel = new BucketPasswordPanel(frame, wxID_ANY);
    frame->Show();
    const std::vector<wxTextCtrl*> fields = Fields(panel);
    ASSERT_EQ(fields.size(), 4u);
    wxTextCtrl* plainPassword = fields[0];
    wxTextCtrl* plainConfirm = fields[1];
    wxTextCtrl* maskedPassword = fields[2];
    wxTextCtrl* maskedConfirm = fields[3];
    EXPECT_TRUE(plainPassword->IsShownOnScreen()) << "the panel starts showing the password";
    EXPECT_FALSE(maskedPassword->IsShownOnScreen());

    // Each step: what the user does, then what GetPassword gives.
    struct Step {
      const char* what;
      std::function<void()> act;
      const char* password;
      bool matches;
      bool masked;
    };
    const Step kSteps[] = {
        {"empty fields match", [] {}, "", true, false},
        {"typed in the plain pair",
         [&] {
           plainPassword->ChangeValue("Secret 1");
           plainConfirm->ChangeValue("Secret 1");
         },
         "Secret 1", true, false},
        {"masked: the texts came along", [&] { panel->ShowPassword(false); }, "Secret 1", true, true},
        {"letter case differs", [&] { maskedConfirm->ChangeValue("secret 1"); }, "Secret 1", false, true},
        {"set while masked fills the masked pair", [&] { panel->SetPassword("Zwei", "Zwei"); }, "Zwei", true, true},
        {"shown again: the latest masked texts", [&] { panel->ShowPassword(true); }, "Zwei", true, false},
        {"a longer confirmation", [&] { plainConfirm->ChangeValue("Zwei "); }, "Zwei", false, false},
    };
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.what);
      step.act();
      CStr password;
      EXPECT_EQ(panel->GetPassword(password), step.matches);
      EXPECT_STREQ(password, step.password);
      EXPECT_EQ(maskedPassword->IsShownOnScreen(), step.masked);
      EXPECT_EQ(plainPassword->IsShownOnScreen(), !step.masked);
    }
    EXPECT_EQ(plainPassword->GetValue(), "Zwei");
    EXPECT_EQ(maskedConfirm->GetValue(), "Zwei");

    // The prompt without the clear flag: OK and Cancel only.
    {
      PasswordPromptDialog without(frame, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                   wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox", false);
      EXPECT_TRUE(HasButton(&without, wxID_OK));
      EXPECT_TRUE(HasButton(&without, wxID_CANCEL));
      EXPECT_FALSE(HasButton(&without, wxID_CLEAR));
      PasswordPromptDialog with(frame, wxID_ANY, "Password required to start", wxDefaultPosition, wxSize(430, 250),
                                wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
      EXPECT_TRUE(HasButton(&with, wxID_CLEAR));
      Fields(&with)[0]->ChangeValue(" typed ");
      ASSERT_TRUE(with.TransferDataFromWindow());
      EXPECT_EQ(with.password, " typed ");
    }

    // The proxy dialog: a socks5 address shows host and port and comes back
    // as HTTP; a cleared server gives no proxy.
    {
      OVMProxyDialog dialog(frame, "Network Not Found", "No connection.");
      dialog.proxyURL = "socks5://ann:pw@proxy.lan:1080";
      ASSERT_TRUE(dialog.TransferDataToWindow());
      const std::vector<wxTextCtrl*> proxyFields = Fields(&dialog);
      ASSERT_EQ(proxyFields.size(), 3u);
      EXPECT_EQ(proxyFields[0]->GetValue(), "proxy.lan:1080");
      EXPECT_EQ(proxyFields[1]->GetValue(), "ann");
      EXPECT_EQ(proxyFields[2]->GetValue(), "pw");
      ASSERT_TRUE(dialog.TransferDataFromWindow());
      EXPECT_STREQ(dialog.proxyURL, "http://ann:pw@proxy.lan:1080");
      proxyFields[0]->ChangeValue("");
      ASSERT_TRUE(dialog.TransferDataFromWindow());
      EXPECT_STREQ(dialog.proxyURL, "");
      dialog.proxyURL = "";
      ASSERT_TRUE(dialog.TransferDataToWindow());
      for (wxTextCtrl* field : proxyFields) EXPECT_EQ(field->GetValue(), "");
    }
    frame->Destroy();
    wxTheApp->ProcessPendingEvents();
  }
}

}  // namespace
