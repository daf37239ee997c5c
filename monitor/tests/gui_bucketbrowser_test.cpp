// The online-disk folder browser, the share panels and the mapped-drive
// conversion dialog in this process on a private display, each on a
// scripted service side: the browser reads a folder once, when it is first
// opened (by the keyboard), skips the version archive, shows a failed
// listing and reads it again next time, and finds paths by reading the
// folders on the way; the share panels drop trailing spaces and know when
// the login was edited; the conversion dialog tests the typed login on
// Enter and OK, keeps itself open with "Network Error" after a failure and
// ends with the name that worked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/dialogs/NetworkShareConversion.h"
#include "monitor/dialogs/NetworkSharePanels.h"
#include "monitor/tests/support/InProcessDesktop.h"

namespace {

using monitortest::PumpUntil;
using monitortest::Settle;
using monitortest::Screenshot;
using monitortest::PressKey;

// Types text into field and waits until all of it arrived there.
bool TypeText(wxTextCtrl* field, const char* text) {
  // The simulated keys go to whichever window has the keyboard focus, so the focus change has to
  // arrive before typing starts. The text reaches the field only as events are pumped. Comparing
  // the end of the value lets the call work on a field that already holds something.
  field->SetFocus();
  Settle();
  wxUIActionSimulator input;
  input.Text(text);
  return PumpUntil([&] { return field->GetValue().EndsWith(text); });
}

// Closes every modal box that opens while it lives and keeps their titles:
// the toolkit's own dialogs and the desktop's message boxes alike.
class BoxCloser : public wxTimer {
 public:
  // The timer runs from construction and fires inside nested modal loops too. That is how it can
  // close a box while the call that opened the box is still blocked.
  BoxCloser() { Start(100); }

  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(window);
      if (dialog != nullptr && dialog->IsModal() && !closing_(dialog)) {
        // The title is kept before the box is told to end, so a test can read it as soon as the
        // blocked call returns.
        titles.push_back(std::string(dialog->GetTitle().utf8_str()));
        dialog->EndModal(wxID_OK);
        // One box per tick; another one that is open waits for the next tick.
        return;
      }
    }
    // These boxes are plain GTK windows that wxTopLevelWindows does not list, so GTK itself is
    // asked. The returned list belongs to the caller, the windows in it do not.
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
        // A message box may have no title. It is kept as an empty string, because a std::string
        // cannot be built from a null pointer.
        titles.push_back(title != nullptr ? title : "");
        gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
        // The response can destroy windows, and the list holds no references to them, so the walk
        // must not go on. It is a break and not a return so that the list is still freed.
        break;
      }
    }
    g_list_free(windows);
  }

  // Modal dialogs the test runs itself are left alone.
  std::function<bool(wxDialog*)> closing_ = [](wxDialog*) { return false; };
  // In the order of closing, one entry per box, so comparing the whole vector also proves that no
  // further box appeared.
  std::vector<std::string> titles;
};

// The scripted disk: listings by path (directories end their entry with
// '/' here only to say so); a path in `failing` throws.
struct ScriptedDisk {
  // The key "" is the top of the disk. A path without an entry reads as an empty folder, because
  // the lookup below uses operator[], which adds an empty listing.
  std::map<std::string, std::vector<std::string>> folders;
  std::vector<std::string> failing;
  // Every request in order, including those that go on to throw. The tests compare it to tell a
  // fresh read from a folder already in the tree.
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the disk must outlive the tree that
  // uses it; the tests declare the disk first for that reason.
  BucketBrowserTreeCtrl::Lister Lister() {
    return [this](int bucketID, const char* path) {
      EXPECT_EQ(bucketID, 7);
      asked.push_back(path);
      for (const std::string& broken : failing) {
        if (broken == path) throw OVException(xFailed, __FILE__, __LINE__, "Scripted", "xFailed", nullptr, "gone");
      }
      auto listing = std::make_unique<DirectoryList>();
      for (const std::string& entry : folders[path]) {
        // "/Photos/" becomes the directory "/Photos", while "/notes.txt" is added unchanged as a
        // file. An entry must not be empty, since back() needs a last character.
        const bool directory = entry.back() == '/';
        listing->AddEntry(directory ? entry.substr(0, entry.size() - 1).c_str() : entry.c_str(), directory, 0, 0, 0);
      }
      return listing;
    };
  }
};

// Reads direct children only, in tree order. The cookie carries the position between the calls, so
// the same one has to be passed on.
std::vector<std::string> Labels(wxTreeCtrl* tree, const wxTreeItemId& item) {
  std::vector<std::string> labels;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    labels.push_back(std::string(tree->GetItemText(child).utf8_str()));
  }
  return labels;
}

// Gives the first direct child with that label, or an invalid item when there is none, which
// callers can tell by IsOk().
wxTreeItemId Child(wxTreeCtrl* tree, const wxTreeItemId& item, const char* label) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    if (tree->GetItemText(child) == label) return child;
  }
  return wxTreeItemId();
}

// Runs the call and returns the text of the assertion it raised. Without an exception the result
// is "no exception", which contains none of the conditions the callers search for, so their checks
// fail. Exceptions of other types pass through.
std::string AssertText(const std::function<void()>& call) {
  try {
    call();
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    return static_cast<const char*>(e.GetChainText());
  }
  return "no exception";
}

// The steps build on each other: the tree keeps what earlier steps read, and the request counts
// add up until asked is cleared. Reordering them changes the expected numbers.
void CheckTheBrowser(wxFrame* frame) {
  ScriptedDisk disk;
  disk.folders[""] = {"/Photos/", "/~VersionArchive/", "/notes.txt", "/Empty/", "/Broken/"};
  disk.folders["/Photos"] = {"/Photos/2010/", "/Photos/2011/"};
  disk.folders["/Photos/2010"] = {"/Photos/2010/a/", "/Photos/2010x.jpg"};

  BucketBrowserDialog dialog(frame, wxID_ANY, "Choose Remote Folder", "Choose the folder to back up into.",
                             wxDefaultPosition, wxSize(420, 420));
  BucketBrowserTreeCtrl* tree = dialog.tree;
  EXPECT_EQ(tree->GetSelectedPath(), "") << "no item at all";
  // The cast selects the overload of Init that takes a manager, here a null one.
  EXPECT_NE(AssertText([&] { tree->Init(static_cast<OVManagerProxy*>(nullptr), 7); }).find("manager != NULL"),
            std::string::npos);
  EXPECT_FALSE(tree->GetRootItem().IsOk()) << "a refused Init adds nothing";
  dialog.Init(disk.Lister(), 7);
  const wxTreeItemId root = tree->GetRootItem();
  EXPECT_EQ(tree->GetItemText(root), "Orvane");
  // Init reads the top level at once, and nothing below it.
  EXPECT_EQ(disk.asked, (std::vector<std::string>{""}));
  EXPECT_EQ(Labels(tree, root), (std::vector<std::string>{"Photos", "notes.txt", "Empty", "Broken"}))
      << "the version archive is left out; files are listed too";
  const wxTreeItemId photos = Child(tree, root, "Photos");
  // The placeholder gives the folder a child, without which the tree would have nothing to expand
  // and the folder could not be opened.
  EXPECT_EQ(tree->GetChildrenCount(photos, true), 1u) << "a placeholder until read";
  EXPECT_EQ(tree->GetItemImage(photos), BucketBrowserTreeCtrl::kFolderImage);
  // (The tree makes its hidden root current when it is added.)
  EXPECT_EQ(tree->GetSelectedPath(), "/") << "nothing chosen: the root";

  // The keyboard opens Photos: read once.
  dialog.Show();
  Settle();
  tree->SelectItem(photos);
  // Right expands the selected item and Left closes it, so the read is set off by the tree's own
  // expanding event and not by a direct call.
  PressKey(tree, WXK_RIGHT);
  ASSERT_TRUE(PumpUntil([&] { return tree->IsExpanded(photos); }));
  EXPECT_EQ(disk.asked, (std::vector<std::string>{"", "/Photos"}));
  EXPECT_EQ(Labels(tree, photos), (std::vector<std::string>{"2010", "2011"}));
  EXPECT_EQ(tree->GetSelectedPath(), "/Photos");
  PressKey(tree, WXK_LEFT);
  ASSERT_TRUE(PumpUntil([&] { return !tree->IsExpanded(photos); }));
  PressKey(tree, WXK_RIGHT);
  ASSERT_TRUE(PumpUntil([&] { return tree->IsExpanded(photos); }));
  EXPECT_EQ(disk.asked.size(), 2u) << "a folder read once is not asked again";
  Settle();
  Screenshot("bucketbrowser");

  // An empty folder: read, and read again at the next expansion.
  auto expanding = [&](const wxTreeItemId& item) {
    // The event is sent by hand because a folder that was read and found empty has no child left,
    // so the tree itself would not expand it again.
    wxTreeEvent event(wxEVT_TREE_ITEM_EXPANDING, tree, item);
    tree->GetEventHandler()->ProcessEvent(event);
  };
  const wxTreeItemId empty = Child(tree, root, "Empty");
  expanding(empty);
  EXPECT_EQ(disk.asked.back(), "/Empty");
  EXPECT_EQ(tree->GetChildrenCount(empty, true), 0u);
  expanding(empty);
  // The four requests are "", "/Photos" and "/Empty" twice.
  EXPECT_EQ(disk.asked.size(), 4u) << "an empty folder is asked at every expansion";

  // A failed listing is shown, leaves no placeholder, and is asked again.
  disk.failing = {"/Broken"};
  const wxTreeItemId broken = Child(tree, root, "Broken");
  {
    // The error box is modal, so expanding() would not return without the closer. The block ends
    // the timer again, before the dialog is run modally further down.
    BoxCloser closer;
    closer.closing_ = [&](wxDialog* shown) { return shown == &dialog; };
    expanding(broken);
    EXPECT_EQ(closer.titles, (std::vector<std::string>{"Orvane Error"}));
  }
  EXPECT_EQ(tree->GetChildrenCount(broken, true), 0u);
  disk.failing.clear();
  expanding(broken);
  EXPECT_EQ(disk.asked.back(), "/Broken") << "asked again after the failure";

  // Searches read the folders on the way, and only below a '/'.
  disk.asked.clear();
  // The search passes Photos, whose children are in the tree already, then has to read 2010 to
  // find "a" in it.
  const wxTreeItemId a = tree->SearchForPath(root, "/Photos/2010/a");
  ASSERT_TRUE(a.IsOk());
  EXPECT_EQ(tree->GetItemText(a), "a");
  EXPECT_EQ(disk.asked, (std::vector<std::string>{"/Photos/2010"})) << "/Photos was read already";
  disk.asked.clear();
  EXPECT_FALSE(tree->SearchForPath(root, "/Photos/2011x").IsOk());
  EXPECT_TRUE(disk.asked.empty()) << "/Photos/2011 is no prefix of /Photos/2011x: not read";
  EXPECT_TRUE(tree->SearchForPath(root, "/notes.txt").IsOk()) << "files are nodes too";
  // 2011 has no scripted listing, so it reads as empty and the search ends there. It is the only
  // request because the two searches before it read nothing.
  EXPECT_FALSE(tree->SearchForPath(root, "/Photos/2011/deeper").IsOk()) << "an empty folder on the way";
  EXPECT_EQ(disk.asked, (std::vector<std::string>{"/Photos/2011"}));
  EXPECT_NE(AssertText([&] { tree->SearchForPath(root, nullptr); }).find("path != NULL"), std::string::npos);
  EXPECT_NE(AssertText([&] { tree->SearchForPath(Child(tree, root, "notes.txt"), "/x"); }).find("data != NULL"),
            std::string::npos)
      << "the placeholder of a folder not read yet";

  // A chosen folder is the dialog's path; OK by the pointer.
  tree->SelectItem(a);
  auto* ok = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(dialog.GetDefaultItem(), ok);
  // The dialog was shown without a modal loop for the keyboard steps; it is hidden so that
  // ShowModal can show it anew.
  dialog.Hide();
  // ShowModal blocks, so the click is queued beforehand and runs inside the modal loop. The
  // button's centre is worked out only then, when the dialog is on the screen.
  wxTheApp->CallAfter([&] {
    wxUIActionSimulator input;
    input.MouseMove(ok->GetScreenRect().GetPosition() + ok->GetSize() / 2);
    input.MouseClick();
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(dialog.GetSelectedPath(), "/Photos/2010/a");

  // A disk with only the version archive: an empty tree.
  ScriptedDisk archiveOnly;
  archiveOnly.folders[""] = {"/~VersionArchive/"};
  BucketBrowserTreeCtrl bare(frame, BucketBrowserTreeCtrl::kId);
  bare.Init(archiveOnly.Lister(), 7);
  EXPECT_EQ(bare.GetChildrenCount(bare.GetRootItem(), true), 0u);
  EXPECT_FALSE(bare.SearchForPath(bare.GetRootItem(), "/~VersionArchive").IsOk());
  bare.SelectItem(bare.GetRootItem());
  EXPECT_EQ(bare.GetSelectedPath(), "/") << "the root has no data";
}

void CheckTheSharePanels(wxFrame* frame) {
  // The frame owns both panels as their parent and deletes them with itself. It must already have
  // a sizer when this is called.
  auto* add = new AddNetworkSharePanel(frame, nullptr);
  auto* login = new UpdateNetworkSharePanel(frame, nullptr);
  frame->GetSizer()->Add(add, 0, wxEXPAND);
  frame->GetSizer()->Add(login, 0, wxEXPAND);
  frame->Fit();
  frame->Layout();
  Settle();
  std::vector<wxTextCtrl*> fields;
  for (wxWindow* panel : {static_cast<wxWindow*>(add), static_cast<wxWindow*>(login)}) {
    // Walks the panel's windows level by level, appending children to the vector while going
    // through it. An index is used because an insertion can move the elements and would invalidate
    // an iterator.
    std::vector<wxWindow*> stack(panel->GetChildren().begin(), panel->GetChildren().end());
    for (size_t i = 0; i < stack.size(); ++i) {
      if (auto* field = dynamic_cast<wxTextCtrl*>(stack[i])) fields.push_back(field);
      stack.insert(stack.end(), stack[i]->GetChildren().begin(), stack[i]->GetChildren().end());
    }
  }
  // Three fields come from the first panel (path, user name, password) and two from the second
  // (user name, password). The fixed indexes below rely on this order, hence the fatal check.
  ASSERT_EQ(fields.size(), 5u);
  for (wxTextCtrl* field : fields) {
    EXPECT_EQ(field->GetId(), 10137);
    EXPECT_EQ(field->GetName(), "text");
    EXPECT_TRUE(field->HasFlag(wxTE_PROCESS_ENTER));
  }
  EXPECT_TRUE(fields[2]->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(fields[4]->HasFlag(wxTE_PASSWORD));
  ASSERT_TRUE(TypeText(fields[0], "\\\\files\\backup  "));
  ASSERT_TRUE(TypeText(fields[1], " bob "));
  ASSERT_TRUE(TypeText(fields[2], "s3 cret  "));
  // Only spaces at the end go: " bob " keeps its leading one and "s3 cret  " its inner one.
  EXPECT_STREQ(add->GetPath(), "\\\\files\\backup");
  EXPECT_STREQ(add->GetUsername(), " bob");
  EXPECT_STREQ(add->GetPassword(), "s3 cret");
  add->Clear();
  EXPECT_STREQ(add->GetPath(), "");

  login->SetLogin("ann", "pw ");
  // Filling the fields through SetLogin does not count as an edit, and the password loses its
  // trailing space here as well.
  EXPECT_FALSE(login->IsModified());
  EXPECT_STREQ(login->GetPassword(), "pw");
  ASSERT_TRUE(TypeText(fields[4], "x"));
  EXPECT_TRUE(login->IsModified()) << "typing in the password";
  login->SetLogin("ann", "pw");
  EXPECT_FALSE(login->IsModified()) << "set again: not edited";
  ASSERT_TRUE(TypeText(fields[3], "e"));
  EXPECT_TRUE(login->IsModified()) << "typing in the user name";
}

void CheckTheConversionDialog() {
  CStr root;
  ASSERT_TRUE(GetQualifiedUsername("root", nullptr, root));
  std::vector<std::string> calls;
  // The one user name the scripted connector accepts; null refuses all of them. The connector
  // holds it by reference, so a later step can change the answer while the dialog is open.
  const char* accept = nullptr;
  NetworkShareConnector connector;
  connector.addConnection = [&](const char* path, const char* username, const char*) {
    EXPECT_STREQ(path, "\\\\files\\backup");
    calls.push_back(std::string("add ") + username);
    // The null test has to come first, since a null pointer must not be appended to a string.
    return accept != nullptr && calls.back() == std::string("add ") + accept;
  };
  connector.cancelConnection = [&](const char* path) {
    calls.push_back(std::string("cancel ") + path);
    return 1219;  // a failed drop is only logged
  };
  ChangeNetworkShareDialog dialog('x', "\\\\files\\backup", "", "", connector);
  EXPECT_EQ(dialog.GetTitle(), "Convert Mapped Drive X:");
  EXPECT_EQ(dialog.GetName(), "dialog");
  std::vector<wxTextCtrl*> fields;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) fields.push_back(field);
  }
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_FALSE(fields[0]->IsEditable());
  EXPECT_EQ(fields[0]->GetValue(), "\\\\files\\backup");

  BoxCloser closer;
  // The dialog under test is modal itself. Without this exception the closer would end it with
  // wxID_OK at its first tick.
  closer.closing_ = [&](wxDialog* shown) { return shown == &dialog; };
  // Each step checks what the previous one caused and then starts the next action, because the
  // answer arrives only after the step has returned to the event loop.
  std::vector<std::function<void()>> steps = {
      // Enter in the read-only path field tests nothing.
      [&] {
        Screenshot("convert-mapped-drive");
        PressKey(fields[0], WXK_RETURN);
      },
      [&] {
        EXPECT_TRUE(calls.empty());
        // A wrong login by Enter: every form fails, "Network Error".
        fields[1]->ChangeValue("root  ");
        fields[2]->ChangeValue("pw");
        PressKey(fields[1], WXK_RETURN);
      },
      [&] {
        // The old connection is dropped once, then three forms of the name are tried: with the
        // server from the path ("files\root"), as GetQualifiedUsername gives it, and as typed
        // without its trailing spaces.
        EXPECT_EQ(calls, (std::vector<std::string>{"cancel \\\\files\\backup", "add files\\root",
                                                   std::string("add ") + static_cast<const char*>(root), "add root"}));
        // One box for the whole round, not one for each refused form.
        EXPECT_EQ(closer.titles, (std::vector<std::string>{"Network Error"}));
        EXPECT_TRUE(dialog.IsModal()) << "the dialog stays open";
        // The qualified form works, by OK.
        calls.clear();
        // accept only points at the text, so root has to stay alive and unchanged until the dialog
        // has ended.
        accept = root;
        wxCommandEvent click(wxEVT_BUTTON, ChangeNetworkShareDialog::kConnectId);
        click.SetEventObject(&dialog);
        dialog.GetEventHandler()->ProcessEvent(click);
      },
  };
  size_t next = 0;
  wxTimer driver;
  driver.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // One step per tick once the previous one has been answered.
    if (next < steps.size() && (next == 0 || !calls.empty() || next == 1)) steps[next++]();
  });
  // Long enough for the closer, which ticks every 100 ms, to dismiss the error box before the next
  // step looks at the titles.
  driver.Start(700);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  driver.Stop();
  // Shows that the dialog did not end before the last step.
  EXPECT_EQ(next, steps.size());
  // The accepted form is the last call: the plain "root" is not tried after it.
  EXPECT_EQ(calls.back(), std::string("add ") + static_cast<const char*>(root));
  CStr name;
  dialog.GetUserName(name);
  EXPECT_STREQ(name, root) << "the name that worked is handed back";
  EXPECT_EQ(fields[1]->GetValue(), wxString::FromUTF8(static_cast<const char*>(root)));
}

TEST(BucketBrowserInProcessTest, BrowserSharePanelsAndConversionDialog) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  // A fatal failure inside a helper only leaves that helper, so the test has to look for it and
  // stop by itself.
  if (HasFatalFailure()) return;
  {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "share widgets");
    // CheckTheSharePanels adds its panels to this sizer.
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    frame->Show();
    CheckTheBrowser(frame);
    CheckTheSharePanels(frame);
    Settle();
    Screenshot("sharepanels");
    CheckTheConversionDialog();
    frame->Destroy();
    // Destroy only marks a top-level window for deletion. This pass deletes it while the desktop
    // still exists.
    wxTheApp->ProcessPendingEvents();
  }
}

}  // namespace

namespace {

// The same windows at twice the scale in a dark theme, for their looks:
// the browser with an opened folder, the share panels and the conversion
// question.
TEST(BucketBrowserInProcessTest, DoubledScaleInADarkTheme) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  // GTK reads both variables as it starts up, so they have to be set before the desktop is
  // started.
  setenv("GDK_SCALE", "2", 1);
  setenv("GTK_THEME", "Adwaita:dark", 1);
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    ScriptedDisk disk;
    disk.folders[""] = {"/Photos/", "/Music/"};
    disk.folders["/Photos"] = {"/Photos/2010/", "/Photos/2011/"};
    BucketBrowserDialog dialog(nullptr, wxID_ANY, "Choose Remote Folder", "Choose the folder to back up into.",
                               wxDefaultPosition, wxSize(380, 380));
    dialog.Init(disk.Lister(), 7);
    const wxTreeItemId photos = Child(dialog.tree, dialog.tree->GetRootItem(), "Photos");
    // Expanding from code also reads the folder, even though the dialog is not visible yet.
    dialog.tree->Expand(photos);
    EXPECT_EQ(Labels(dialog.tree, photos), (std::vector<std::string>{"2010", "2011"}));
    dialog.tree->SelectItem(photos);
    dialog.Move(0, 0);
    dialog.Show();
    Settle();
    Screenshot("bucketbrowser-scaled-dark");
    dialog.Hide();

    auto* frame = new wxFrame(nullptr, wxID_ANY, "share widgets");
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    frame->GetSizer()->Add(new AddNetworkSharePanel(frame, nullptr), 0, wxEXPAND);
    auto* login = new UpdateNetworkSharePanel(frame, nullptr);
    login->SetLogin("ann", "secret");
    frame->GetSizer()->Add(login, 0, wxEXPAND);
    frame->Fit();
    frame->Move(0, 0);
    frame->Show();
    Settle();
    Screenshot("sharepanels-scaled-dark");
    frame->Hide();

    NetworkShareConnector connector;
    // Refuses every login; no connection is attempted here, as nothing presses Enter or the
    // button.
    connector.addConnection = [](const char*, const char*, const char*) { return false; };
    connector.cancelConnection = [](const char*) { return 0; };
    ChangeNetworkShareDialog convert('z', "\\\\files\\backup", "bob", "", connector);
    convert.Move(0, 0);
    // Shown without a modal loop, so the test keeps control and needs no timer to end the dialog.
    convert.Show();
    Settle();
    Screenshot("convert-mapped-drive-scaled-dark");
    CStr name;
    convert.GetUserName(name);
    // With no login tested, the name handed back is the one given to the constructor.
    EXPECT_STREQ(name, "bob");
    convert.Hide();
    frame->Destroy();
    wxTheApp->ProcessPendingEvents();
  }
}

}  // namespace
