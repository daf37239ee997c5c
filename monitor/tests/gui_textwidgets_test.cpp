// The text and picture widgets in this process on a private display, driven
// by the X server's own pointer and keyboard (xdotool): a click released on
// a static text or picture reaches the parent as a button click of its id
// once the click's own event is over; the transparent static text leaves
// its parent's background around its letters; the multi-line text dialog
// gives the typed text only after OK; the debug window's "Copy to
// Clipboard" puts its log on the CLIPBOARD selection (read back with
// xclip).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using monitortest::PumpUntil;

// The window mapped and drawn where the toolkit put it.
bool Shown(wxWindow* window) {
  if (!PumpUntil([&] { return window->IsShownOnScreen(); }, 10)) return false;
  PumpUntil([] { return false; }, 1);
  return true;
}

// Clicks the middle of window with the X server's pointer.
bool ClickOn(wxWindow* window, int button = 1) {
  const wxRect r = window->GetScreenRect();
  return testenv::RunCommand("xdotool mousemove " + std::to_string(r.x + r.width / 2) + " " +
                             std::to_string(r.y + r.height / 2) + " sleep 0.2 click " + std::to_string(button))
             .exitCode == 0;
}

// The colour of the screen's pixel at (x, y), as "#RRGGBB".
std::string ScreenPixel(int x, int y) {
  const testenv::CommandResult r = testenv::RunCommand("import -window root -crop 1x1+" + std::to_string(x) + "+" +
                                                       std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
  // After the header line, "x,y: (r,g,b)  #RRGGBB  srgb(...)".
  const size_t hash = r.output.find('#', r.output.find('\n'));
  return hash == std::string::npos ? std::string() : r.output.substr(hash, 7);
}

// How many pixels of each colour the screen shows in rect.
std::map<std::string, int> ScreenColours(const wxRect& rect) {
  const testenv::CommandResult r = testenv::RunCommand(
      "import -window root -crop " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
      std::to_string(rect.x) + "+" + std::to_string(rect.y) + " -depth 8 txt:- 2>/dev/null");
  std::map<std::string, int> colours;
  for (size_t at = r.output.find('#', r.output.find('\n')); at != std::string::npos;
       at = r.output.find('#', at + 7)) {
    ++colours[r.output.substr(at, 7)];
  }
  return colours;
}

class TextWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    for (const char* tool : {"xdotool", "import"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    desktop_.Start();
  }

  monitortest::InProcessDesktop desktop_;
};

// A release of the left button on the text or the picture: nothing while
// the release is being handled, then one button click of the control's id
// at the frame; a click of another button, or on the frame beside them,
// gives none.
TEST_F(TextWidgetsTest, ClicksOnTextsAndPicturesReachTheParentAsButtonClicksOfTheirId) {
  if (HasFatalFailure()) return;
  auto* frame = new wxFrame(nullptr, wxID_ANY, "clickable widgets", wxPoint(40, 40), wxSize(360, 200));
  auto* panel = new wxPanel(frame);
  constexpr int kTextId = 10101;
  constexpr int kPictureId = 10102;
  OVStaticText* text = CreateStaticText(panel, kTextId, "Click here to change the schedule", 0, 0, 0);
  text->Move(20, 20);
  auto* picture = new OVStaticBitmap(panel, kPictureId, IconPackBundle("info"), wxPoint(20, 80), wxSize(32, 32));
  std::map<int, int> clicks;
  panel->Bind(wxEVT_BUTTON, [&](wxCommandEvent& event) { ++clicks[event.GetId()]; });
  frame->Show();
  ASSERT_TRUE(Shown(text));

  // The release's own handling queues the click; it arrives after.
  wxMouseEvent release(wxEVT_LEFT_UP);
  release.SetEventObject(text);
  text->GetEventHandler()->ProcessEvent(release);
  EXPECT_EQ(clicks[kTextId], 0) << "the click came while the release was still being handled";
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(clicks[kTextId], 1);
  clicks.clear();

  struct Case {
    wxWindow* target;
    int button;
    int id;
    int expected;
  };
  for (const Case& c : {Case{text, 1, kTextId, 1}, Case{picture, 1, kPictureId, 1}, Case{text, 3, kTextId, 0},
                        Case{picture, 3, kPictureId, 0}}) {
    clicks.clear();
    ASSERT_TRUE(ClickOn(c.target, c.button));
    PumpUntil([&] { return clicks[c.id] >= 1; }, c.expected > 0 ? 10 : 2);
    EXPECT_EQ(clicks[c.id], c.expected) << "id " << c.id << ", button " << c.button;
  }
  // Beside both: no click of either.
  clicks.clear();
  const wxRect area = panel->GetScreenRect();
  ASSERT_EQ(testenv::RunCommand("xdotool mousemove " + std::to_string(area.GetRight() - 10) + " " +
                                std::to_string(area.GetBottom() - 10) + " sleep 0.2 click 1")
                .exitCode,
            0);
  PumpUntil([] { return false; }, 1);
  EXPECT_EQ(clicks[kTextId] + clicks[kPictureId], 0);
  frame->Destroy();
  wxYield();
}

// The transparent text over a panel that paints itself green: green stays
// around the letters and the letters are drawn in the text's colour.
TEST_F(TextWidgetsTest, TheTransparentTextLeavesItsParentsBackgroundAroundItsLetters) {
  if (HasFatalFailure()) return;
  auto* frame = new wxFrame(nullptr, wxID_ANY, "transparent text", wxPoint(40, 40), wxSize(360, 160));
  auto* panel = new wxPanel(frame);
  panel->Bind(wxEVT_PAINT, [panel](wxPaintEvent&) {
    wxPaintDC dc(panel);
    dc.SetBrush(wxBrush(wxColour(0, 255, 0)));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(panel->GetClientRect());
  });
  auto* text = new wxTransparentStaticText(panel, wxID_ANY, "MMMM WWWW", wxPoint(20, 20));
  text->SetForegroundColour(wxColour(255, 0, 0));
  wxFont font = text->GetFont();
  font.SetPointSize(20);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  text->SetFont(font);
  text->SetSize(text->GetBestSize());
  frame->Show();
  ASSERT_TRUE(Shown(text));
  PumpUntil([] { return false; }, 1);
  const std::map<std::string, int> colours = ScreenColours(text->GetScreenRect());
  int green = 0;
  int red = 0;
  for (const auto& [colour, count] : colours) {
    if (colour == "#00FF00") green += count;
    if (colour == "#FF0000") red += count;
  }
  const wxRect r = text->GetScreenRect();
  EXPECT_GT(green, r.width * r.height / 4) << "the parent's background is not shown behind the text";
  EXPECT_GT(red, 20) << "the letters are not drawn in the text's colour";
  EXPECT_EQ(ScreenPixel(r.x, r.y), "#00FF00") << "the corner above the first letter";

  // With its option set it fills its rectangle with its own background
  // first.
  text->options = wxTransparentStaticText::kFillBackground;
  text->SetBackgroundColour(wxColour(0, 0, 255));
  text->Refresh();
  PumpUntil([] { return false; }, 1);
  EXPECT_EQ(ScreenPixel(r.x, r.y), "#0000FF") << "the corner above the first letter, filled";
  EXPECT_EQ(ScreenColours(r).count("#00FF00"), 0u) << "the parent's green shows through the filled text";
  frame->Destroy();
  wxYield();
}

// The multi-line text dialog: typed text with OK comes back; typed text
// with Cancel, or the window closed, gives the empty text. Resized, the
// message is wrapped again at the new width.
TEST_F(TextWidgetsTest, TheMultilineTextDialogGivesTheTypedTextOnlyAfterOk) {
  if (HasFatalFailure()) return;
  const char* kMessage = "Enter the legacy keys of this online disk, one on each line, as the old program showed them";
  // answer: the toolkit id the dialog is ended with, 0 to close it.
  auto run = [&](int answer) {
    wxTheApp->CallAfter([answer, kMessage] {
      OVMMultilineTextDialog* dialog = nullptr;
      for (wxWindow* w : wxTopLevelWindows) {
        if (auto* d = dynamic_cast<OVMMultilineTextDialog*>(w)) dialog = d;
      }
      ASSERT_NE(dialog, nullptr);
      // A failed step ends the dialog rather than leave it waiting.
      struct EndOnFailure {
        OVMMultilineTextDialog* dialog;
        ~EndOnFailure() {
          if (::testing::Test::HasFatalFailure() && dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
        }
      } end{dialog};
      ASSERT_TRUE(Shown(dialog));
      EXPECT_EQ(dialog->GetValue(), "first key");
      wxTextCtrl* field = nullptr;
      for (wxWindow* child : dialog->GetChildren()) {
        if (auto* f = dynamic_cast<wxTextCtrl*>(child)) field = f;
      }
      ASSERT_NE(field, nullptr);
      ASSERT_TRUE(ClickOn(field));
      EXPECT_EQ(testenv::RunCommand("xdotool key --delay 40 ctrl+End Return type --delay 30 'second key'").exitCode,
                0);
      EXPECT_TRUE(PumpUntil([&] { return dialog->GetValue() == "first key\nsecond key"; }, 10)) << dialog->GetValue();
      // The message wraps at the dialog's width less 20 pixels, again
      // after a resize.
      wxStaticText* message = nullptr;
      for (wxWindow* child : dialog->GetChildren()) {
        if (auto* s = dynamic_cast<wxStaticText*>(child)) message = s;
      }
      ASSERT_NE(message, nullptr);
      EXPECT_NE(message->GetLabel().Find('\n'), wxNOT_FOUND) << "a long message is wrapped";
      EXPECT_LE(message->GetSize().x, dialog->GetClientSize().x);
      dialog->SetSize(wxSize(dialog->FromDIP(700), dialog->GetSize().y));
      PumpUntil([] { return false; }, 1);
      EXPECT_EQ(message->GetLabel().Find('\n'), wxNOT_FOUND) << "the wider dialog holds the message on one line";
      EXPECT_EQ(message->GetLabel(), kMessage);
      if (answer == 0) {
        dialog->Close();
        return;
      }
      for (wxWindow* child : dialog->GetChildren()) {
        if (dynamic_cast<wxButton*>(child) != nullptr && child->GetId() == answer) {
          ASSERT_TRUE(ClickOn(child));
          return;
        }
      }
      ADD_FAILURE() << "no button " << answer;
      dialog->EndModal(wxID_CANCEL);
    });
    return ShowMultilineTextDialog(kMessage, "Legacy Keys", "first key", nullptr, wxPoint(40, 40), wxSize(300, 300));
  };
  EXPECT_EQ(run(wxID_OK), "first key\nsecond key");
  EXPECT_EQ(run(wxID_CANCEL), "");
  EXPECT_EQ(run(0), "");
}

// The debug window's "Copy to Clipboard" puts its whole log on the
// CLIPBOARD selection, as another program reads it.
TEST_F(TextWidgetsTest, TheDebugWindowCopiesItsLogToTheClipboard) {
  if (HasFatalFailure()) return;
  if (!testenv::HaveTool("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/setup-debian.sh)";
  auto* window = new OVMDebugDialog(nullptr, wxID_ANY, "Orvane Debug Log", wxPoint(40, 40), wxSize(500, 300),
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  window->destroyOnClose = true;
  const std::string log = "12:00:01: Starting service\n12:00:02: Online disk \"Fotos \xC3\xA4\" started\n";
  window->logText->AppendText(wxString::FromUTF8(log));
  window->Show();
  ASSERT_TRUE(Shown(window));
  wxButton* copy = nullptr;
  for (wxWindow* child : window->GetChildren()) {
    if (dynamic_cast<wxButton*>(child) != nullptr && child->GetLabel() == "Copy to Clipboard") copy = static_cast<wxButton*>(child);
  }
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(ClickOn(copy));
  PumpUntil([] { return false; }, 1);
  // xclip asks this process for the selection: the toolkit answers while
  // it runs.
  std::future<std::string> read = std::async(std::launch::async, [] {
    return testenv::RunCommand("xclip -o -selection clipboard 2>/dev/null").output;
  });
  ASSERT_TRUE(PumpUntil([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
  EXPECT_EQ(read.get(), log);
  window->Close();
  wxYield();
}

}  // namespace
