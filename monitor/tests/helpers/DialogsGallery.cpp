// The shared widgets and the error display on their own, for the window
// tests: each mode shows one of them as the monitor does and leaves what
// the test compares against in the state folder. Built as "OrvaneMonitor"
// so that the accessibility helpers find it as they find the monitor.
//
//   OrvaneMonitor error-dialog STATE   an exception's error dialog; writes
//                                      STATE/expected-details (the report of
//                                      its details pane)
//   OrvaneMonitor error-box STATE      the error list with three entries;
//                                      writes STATE/expected-all; a file
//                                      STATE/add-error or STATE/add-warning
//                                      adds one more, STATE/added-N tells
//                                      that the N-th was added
//   OrvaneMonitor checklist STATE      a folder list; Space and clicks are
//                                      sent to it and the tick events it
//                                      raised written to STATE/checklist
//   OrvaneMonitor about STATE          the about box
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/app/OVMErrorBox.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMAboutDialog.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

OVException SampleError(int number) {
  OVException inner(xHTTPBadResult, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xHTTPBadResult",
                    "Request failed", 503, "", "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>");
  OVException e(xFailed, __FILE__, __LINE__, "BucketManager::ListFolder", "xFailed", &inner,
                ("Listing of folder " + std::to_string(number) + " failed").c_str());
  e.AddContext(__FILE__, __LINE__, "OVMFrame::Think");
  return e;
}

class Gallery : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 3) return false;
    mode_ = std::string(argv[1].utf8_str());
    state_ = std::string(argv[2].utf8_str());
    wxImage::AddHandler(new wxPNGHandler);
    // A toolkit assertion is a failure of the test, not a dialog in its way.
    wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& condition,
                          const wxString& message) {
      std::fprintf(stderr, "toolkit assertion %s:%d %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                   static_cast<const char*>(condition.utf8_str()), static_cast<const char*>(message.utf8_str()));
      std::abort();
    });
    if (mode_ == "error-dialog") {
      CallAfter([this] { ErrorDialog(); });
    } else if (mode_ == "error-box") {
      ErrorBox();
    } else if (mode_ == "checklist") {
      CheckList();
    } else if (mode_ == "about") {
      CallAfter([] {
        OVMAboutDialog about(nullptr, wxID_ANY, "About Orvane", wxDefaultPosition, wxSize(300, 320),
                             wxDEFAULT_DIALOG_STYLE, "dialogBox");
        about.ShowModal();
        wxTheApp->ExitMainLoop();
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  void ErrorDialog() {
    const OVException e = SampleError(1);
    const char* heading = "Error getting remote directory listing";
    const ExceptionMessageTexts texts = ComposeExceptionMessage(2, e, heading, nullptr);
    WriteFile(state_ + "/expected-details", texts.heading + "\n\n" + texts.details);
    ShowExceptionMessage(2, e, heading);
    ExitMainLoop();
  }

  void ErrorBox() {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Orvane Errors Gallery", wxDefaultPosition, wxSize(520, 260));
    box_ = new OVMErrorBox(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(box_, 1, wxEXPAND | wxALL, frame->FromDIP(5));
    frame->SetSizer(sizer);
    for (int i = 1; i <= 3; ++i) Add(i == 2 ? 1 : 2, i);
    WriteFile(state_ + "/expected-all", box_->entries().ClipboardText(-1));
    frame->Show();
    poll_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Poll(); });
    poll_.Start(100);
  }

  void Add(int severity, int number) {
    ErrorListEntry entry;
    entry.severity = severity;
    entry.error = SampleError(number);
    entry.text = (severity == 2 ? "Error " : "Warning ") + std::to_string(number) + ": the listing of a folder failed";
    box_->AddItem(std::move(entry));
  }

  void Poll() {
    for (const char* kind : {"add-error", "add-warning"}) {
      const std::string path = state_ + "/" + kind;
      if (access(path.c_str(), F_OK) != 0) continue;
      unlink(path.c_str());
      const int number = static_cast<int>(box_->entries().Count()) + 1;
      Add(std::string(kind) == "add-error" ? 2 : 1, number);
      // Told once the list has taken the entry in (its own queued event).
      CallAfter([this, number] {
        WriteFile(state_ + "/added-" + std::to_string(number), IsActive() ? "added, active\n" : "added\n");
      });
    }
  }

  void CheckList() {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Orvane Check List Gallery", wxDefaultPosition, wxSize(520, 260));
    list_ = new OVMBackupDirectoryListCtrl(frame, OVMBackupDirectoryListCtrl::kId);
    list_->AppendColumn("Folder", wxLIST_FORMAT_LEFT, frame->FromDIP(160));
    list_->AppendColumn("Path", wxLIST_FORMAT_LEFT, frame->FromDIP(300));
    const char* const kFolders[] = {"Documents", "Music", "Pictures", "Projects", "Videos"};
    for (int i = 0; i < 5; ++i) {
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue(("/home/ann/" + std::string(kFolders[i])).c_str());
      folder->basePath.SetValue(kFolders[i]);
      list_->AddDirectory(folder, kFolders[i], i % 2);
    }
    frame->Bind(EVT_CHECKLIST_CHECK_CLICKED, [this](wxListEvent& event) {
      events_ << "tick " << event.GetIndex() << " id " << event.GetId() << "\n";
    });
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list_, 1, wxEXPAND | wxALL, frame->FromDIP(5));
    frame->SetSizer(sizer);
    frame->Show();
    wxTimer* later = new wxTimer();
    later->Bind(wxEVT_TIMER, [this, later](wxTimerEvent&) {
      RunCheckList();
      delete later;
    });
    later->StartOnce(1000);
  }

  // Space with no row selected, then with three; a click on a picture and
  // one on a label.
  void RunCheckList() {
    list_->SetFocus();
    events_ << "space, none selected\n";
    SendSpace();
    for (long row : {0L, 2L, 4L}) list_->Select(row, true);
    events_ << "space, rows 0 2 4 selected\n";
    SendSpace();
    events_ << "other key\n";
    SendKey('x');
    for (long row : {0L, 2L, 4L}) list_->Select(row, false);
    // The picture is the first 16 DIPs of a row (the list's own rectangle
    // of it is the whole row in report view).
    wxRect row;
    list_->GetItemRect(1, row, wxLIST_RECT_BOUNDS);
    events_ << "click on picture of row 1\n";
    Click(wxPoint(row.x + list_->FromDIP(8), row.y + row.height / 2));
    events_ << "selected " << list_->GetFirstSelected() << "\n";
    list_->GetItemRect(3, row, wxLIST_RECT_BOUNDS);
    events_ << "click on label of row 3\n";
    Click(wxPoint(row.x + list_->FromDIP(60), row.y + row.height / 2));
    events_ << "selected " << list_->GetFirstSelected() << "\n";
    WriteFile(state_ + "/checklist", events_.str());
  }

  void SendSpace() { SendKey(WXK_SPACE); }

  // The list's row area: the child below its header.
  wxWindow* RowArea() const {
    wxWindow* area = list_;
    int lowest = -1;
    for (wxWindow* child : list_->GetChildren()) {
      if (child->GetPosition().y > lowest) {
        lowest = child->GetPosition().y;
        area = child;
      }
    }
    return area;
  }

  // A key typed into the row area, which hands it to the list first.
  void SendKey(int code) {
    wxWindow* area = RowArea();
    wxKeyEvent key(wxEVT_CHAR);
    key.m_keyCode = code;
    key.m_uniChar = static_cast<wxChar>(code);
    key.SetEventObject(area);
    key.SetId(area->GetId());
    area->GetEventHandler()->ProcessEvent(key);
  }

  // A left button press and release at point (the list's coordinates) in
  // the row area, which hands them to the list first.
  void Click(const wxPoint& point) {
    wxWindow* area = RowArea();
    const wxPoint inArea = area == list_ ? point : point - area->GetPosition();
    for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
      wxMouseEvent mouse(type);
      mouse.m_x = inArea.x;
      mouse.m_y = inArea.y;
      mouse.m_leftDown = type == wxEVT_LEFT_DOWN;
      mouse.SetEventObject(area);
      area->GetEventHandler()->ProcessEvent(mouse);
    }
  }

  std::string mode_;
  std::string state_;
  OVMErrorBox* box_ = nullptr;
  OVMBackupDirectoryListCtrl* list_ = nullptr;
  wxTimer poll_;
  std::ostringstream events_;
};

}  // namespace

// The gallery's application is made here rather than by wxIMPLEMENT_APP: the
// monitor library's objects this program links may carry the monitor's own
// application creator, which then goes unused.
int main(int argc, char** argv) {
  wxApp::SetInstance(new Gallery());
  return wxEntry(argc, argv);
}
