// The backup selection dialog's tree, file list and information panels in
// this process on a private display, driven by real pointer and key input:
// a click on an item's check box half toggles it and selects it, a click on
// its folder icon half only selects it, Space toggles the selected item and
// nothing without one; the file list ticks with Space and clicks on its
// pictures, shows sizes and pictures per state and sorts by two columns.
// Screenshots of the tree with every picture, also doubled in a dark theme.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/CheckTreeCtrl.h"
#include "monitor/dialogs/SelectedFileList.h"
#include "monitor/dialogs/SelectionPanels.h"
#include "monitor/tests/support/InProcessDesktop.h"

namespace {

using monitortest::PumpUntil;
using monitortest::Settle;
using monitortest::Screenshot;
using monitortest::PressKey;

// A frame with the folder tree (every node kind and check state, one
// folder per folder type), the file list and the three panels.
struct SelectionWindow {
  wxFrame* frame = nullptr;
  CheckTreeCtrl* tree = nullptr;
  CheckTreeCtrl* empty = nullptr;
  SelectedFileList* files = nullptr;
  InformationPanel* information = nullptr;
  ChildFolderPanel* child = nullptr;
  ExcludedFolderPanel* excluded = nullptr;
  FolderImageSet images;
  FolderTreeNodeHash nodes;
  std::vector<wxTreeItemId> toggledItems;
  std::vector<long> toggledRows;
  wxTreeItemId allFolders;
  wxTreeItemId drive;
  wxTreeItemId documents;

  wxTreeItemId Add(const wxTreeItemId& parent, int id, int type, const char* label, int state, int folderType) {
    auto* node = new FolderTreeNode(id, type, label, state, folderType, nullptr);
    nodes.Add(node);
    return tree->AppendItem(parent, label, images.GetFolderImageIndex(type, state, folderType), -1, node);
  }

  void Build() {
    frame = new wxFrame(nullptr, wxID_ANY, "selection widgets");
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    tree = new CheckTreeCtrl(frame, 10101, wxDefaultPosition, frame->FromDIP(wxSize(340, 420)),
                             wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT);
    images.Build();
    tree->SetImages(images.images());
    const wxTreeItemId root = tree->AddRoot("ROOT", -1, -1, new FolderTreeNode(0, 0, "", 0, 0, nullptr));
    int id = 1;
    Add(root, id++, 1, "ann's Common Folders", 0, 0);
    Add(root, id++, 2, "Other Users", 0, 0);
    Add(root, id++, 3, "Public Folders", 0, 0);
    allFolders = Add(root, id++, 4, "All Folders", 0, 0);
    drive = Add(allFolders, id++, 7, "Local Drive (C:)", 2, 1);
    const char* const kStates[] = {"0 no box",        "1 not selected",          "2 a folder below",
                                   "3 selected",      "4 own options",           "5 through parent",
                                   "6 parent, filtered", "7 excluded by hand",   "8 wildcard",
                                   "9 parent excluded", "12 unknown state"};
    for (int state = 0; state <= 10; ++state) Add(drive, id++, 7, kStates[state], state == 10 ? 12 : state, 0);
    const char* const kTypes[] = {"folder",       "drive",       "heart",  "image",        "camera",
                                  "table",        "page",        "wrench", "desktop",      "music",
                                  "font",         "type 99: plain folder"};
    for (int folderType = 0; folderType <= 11; ++folderType) {
      const wxTreeItemId item =
          Add(drive, id++, 7, kTypes[folderType], 1 + folderType % 9, folderType == 11 ? 99 : folderType);
      if (folderType == 2) documents = item;
    }
    Add(allFolders, id++, 6, "Network Shares", 0, 0);
    tree->Expand(allFolders);
    tree->Expand(drive);
    tree->Bind(EVT_CHECKTREE_ITEM_TOGGLED, [this](wxTreeEvent& event) { toggledItems.push_back(event.GetItem()); });
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(tree, 1, wxEXPAND | wxALL, frame->FromDIP(10));
    empty = new CheckTreeCtrl(frame, 10102, wxDefaultPosition, frame->FromDIP(wxSize(340, 20)),
                              wxTR_HAS_BUTTONS | wxTR_HIDE_ROOT);
    empty->AddRoot("ROOT");
    empty->Bind(EVT_CHECKTREE_ITEM_TOGGLED, [this](wxTreeEvent& event) { toggledItems.push_back(event.GetItem()); });
    left->Add(empty, 0, wxEXPAND | wxALL, frame->FromDIP(10));
    top->Add(left, 1, wxEXPAND);

    auto* right = new wxBoxSizer(wxVERTICAL);
    files = new SelectedFileList(frame, wxID_ANY, wxDefaultPosition, frame->FromDIP(wxSize(300, 200)));
    files->InsertColumn(0, "File name", wxLIST_FORMAT_LEFT, frame->FromDIP(150));
    files->InsertColumn(1, "Size", wxLIST_FORMAT_LEFT, frame->FromDIP(75));
    files->Bind(EVT_CHECKLIST_CHECK_CLICKED, [this](wxListEvent& event) { toggledRows.push_back(event.GetIndex()); });
    right->Add(files, 1, wxEXPAND | wxALL, frame->FromDIP(10));
    information = new InformationPanel(frame, nullptr);
    information->SetText("Select the folders to back up in the tree on the left.");
    child = new ChildFolderPanel(frame, nullptr);
    excluded = new ExcludedFolderPanel(frame, nullptr);
    excluded->SetExcludedReason(8);
    right->Add(information, 0, wxEXPAND);
    right->Add(child, 0, wxEXPAND);
    right->Add(excluded, 0, wxEXPAND);
    top->Add(right, 1, wxEXPAND);
    frame->SetSizer(top);
    // On the screen also at twice the scale.
    frame->SetClientSize(frame->FromDIP(wxSize(760, 460)));
    frame->Move(0, 0);
    frame->Show();
    frame->Raise();
    Settle();
  }

  // The leftmost client x of item's picture, found by hit tests along its
  // row; -1 when none.
  int PictureLeft(const wxTreeItemId& item) {
    wxRect row;
    if (!tree->GetBoundingRect(item, row, false)) return -1;
    const int y = row.y + row.height / 2;
    for (int x = 0; x < tree->GetClientSize().x; ++x) {
      int flags = 0;
      if (tree->HitTest(wxPoint(x, y), flags) == item && (flags & wxTREE_HITTEST_ONITEMICON) != 0) return x;
    }
    return -1;
  }

  int RowMiddle(const wxTreeItemId& item) {
    wxRect row;
    tree->GetBoundingRect(item, row, false);
    return row.y + row.height / 2;
  }
};

// Real pointer and key input through the X server's test extension.
void ClickAt(wxWindow* window, const wxPoint& client) {
  wxUIActionSimulator input;
  input.MouseMove(window->ClientToScreen(client));
  Settle();
  input.MouseClick();
}

void CheckTheTreeAndTheList(SelectionWindow& window, const std::string& shot) {
  CheckTreeCtrl* tree = window.tree;
  // The pictures are drawn at the window's scale: whole pixels per unit.
  const double scale = tree->GetContentScaleFactor();
  const wxBitmap picture = window.images.images()[5].GetBitmapFor(tree);
  EXPECT_EQ(picture.GetWidth(), static_cast<int>(32 * scale));
  EXPECT_EQ(picture.GetHeight(), static_cast<int>(18 * scale));
  EXPECT_EQ(tree->GetImageLogicalSize(tree, 0), wxSize(32, 18));

  // Where the halves of one item's picture lie; the point half a picture
  // further is checked too, so each case names a spot of the row.
  const wxTreeItemId item = window.documents;
  tree->EnsureVisible(item);
  Settle();
  const int left = window.PictureLeft(item);
  ASSERT_GE(left, 0);
  const int y = window.RowMiddle(item);
  struct Spot {
    const char* what;
    int x;
    bool box;
  };
  const Spot kSpots[] = {
      {"the box's left edge", left, true},
      {"inside the box", left + 8, true},
      {"the box's last column", left + 15, true},
      {"the folder icon's first column", left + 16, false},
      {"inside the folder icon", left + 24, false},
      {"the folder icon's last column", left + 31, false},
      {"the label", left + 40, false},
      {"the indent left of the picture", left - 6, false},
  };
  for (const Spot& spot : kSpots) {
    const wxTreeItemId hit = tree->CheckBoxHitTest(wxPoint(spot.x, y));
    EXPECT_EQ(hit.IsOk(), spot.box) << spot.what;
    if (spot.box) {
      EXPECT_EQ(hit, item) << spot.what;
    }
  }

  // Real clicks: the box toggles and selects; the folder icon selects only.
  tree->UnselectAll();
  window.toggledItems.clear();
  ClickAt(tree, wxPoint(left + 6, y));
  ASSERT_TRUE(PumpUntil([&] { return !window.toggledItems.empty(); })) << "a click on the box toggles";
  EXPECT_EQ(window.toggledItems.front(), item);
  EXPECT_TRUE(PumpUntil([&] { return tree->GetSelection() == item; })) << "and selects";
  const wxTreeItemId other = tree->GetNextSibling(item);
  tree->EnsureVisible(tree->GetNextSibling(other));
  Settle();
  ClickAt(tree, wxPoint(left + 24, window.RowMiddle(other)));
  EXPECT_TRUE(PumpUntil([&] { return tree->GetSelection() == other; })) << "a click on the folder icon selects";
  Settle();
  EXPECT_EQ(window.toggledItems.size(), 1u) << "and toggles nothing";

  // Space toggles the selected item; other keys reach the tree.
  PressKey(tree, WXK_SPACE);
  ASSERT_TRUE(PumpUntil([&] { return window.toggledItems.size() == 2; })) << "Space toggles";
  EXPECT_EQ(window.toggledItems.back(), other);
  EXPECT_EQ(tree->GetSelection(), other) << "Space does not move the selection";
  PressKey(tree, WXK_DOWN);
  EXPECT_TRUE(PumpUntil([&] { return tree->GetSelection() == tree->GetNextSibling(other); })) << "Down moves on";
  // A tree without a selection: Space does nothing.
  window.empty->SetFocus();
  PressKey(window.empty, WXK_SPACE);
  Settle();
  // (The tree makes its hidden root current when it gets the focus.)
  EXPECT_TRUE(!window.empty->GetSelection().IsOk() || window.empty->GetSelection() == window.empty->GetRootItem());
  EXPECT_EQ(window.toggledItems.size(), 2u) << "Space with nothing selected";

  // The file list: sizes, pictures per state, exact names only.
  SelectedFileList* files = window.files;
  const struct {
    const char* name;
    int64 size;
    int state;
  } kFiles[] = {{"b.txt", 1024, 0}, {"A.txt", 1025, 3}, {"c.doc", 1025, 5}, {"a.TXT", 7, 2}};
  for (const auto& file : kFiles) files->AddFile(file.name, file.size, file.state);
  ASSERT_EQ(files->GetItemCount(), 4);
  EXPECT_EQ(files->OnGetItemText(0, 1), "1024 bytes");
  EXPECT_EQ(files->OnGetItemText(1, 1), "1 KB");
  EXPECT_EQ(files->OnGetItemText(1, 0), "A.txt");
  EXPECT_EQ(files->OnGetItemText(1, 2), "");
  EXPECT_EQ(files->OnGetItemText(9, 0), "");
  EXPECT_EQ(files->OnGetItemImage(1), kFileImageRedX);
  EXPECT_EQ(files->OnGetItemImage(9), kFileImageUnchecked) << "outside the rows: image 0";
  EXPECT_STREQ(files->GetFileName(9), "");
  files->SetFileCheckState("a.txt", 0);
  EXPECT_EQ(files->GetFileCheckState(1), 3) << "another case matches nothing";
  EXPECT_EQ(files->GetFileCheckState(3), 2);
  files->SetFileCheckState("a.TXT", 0);
  EXPECT_EQ(files->GetFileCheckState(3), 0);

  // Size, then name after size: equal sizes keep name order.
  files->ClickColumn(0);
  files->ClickColumn(1);
  std::vector<std::string> order;
  for (long row = 0; row < files->GetItemCount(); ++row) order.push_back(static_cast<const char*>(files->GetFileName(row)));
  EXPECT_EQ(order, (std::vector<std::string>{"a.TXT", "b.txt", "A.txt", "c.doc"}));
  files->ClickColumn(1);
  order.clear();
  for (long row = 0; row < files->GetItemCount(); ++row) order.push_back(static_cast<const char*>(files->GetFileName(row)));
  EXPECT_EQ(order, (std::vector<std::string>{"c.doc", "A.txt", "b.txt", "a.TXT"})) << "descending";
  // A state reaches its file's row wherever sorting moved it.
  files->SetFileCheckState("c.doc", 1);
  EXPECT_EQ(files->GetFileCheckState(0), 1);
  EXPECT_EQ(files->GetFileCheckState(3), 0) << "a.TXT keeps its own";
  Settle();
  Screenshot(shot);

  // Space ticks every selected row; a click on a row's picture ticks it.
  files->Select(0);
  files->Select(2);
  window.toggledRows.clear();
  PressKey(files, WXK_SPACE);
  ASSERT_TRUE(PumpUntil([&] { return window.toggledRows.size() == 2; })) << "Space on two rows";
  EXPECT_EQ(window.toggledRows, (std::vector<long>{0, 2}));
  // Row 3's picture, found by the list's own hit test in its coordinates.
  wxRect bounds;
  ASSERT_TRUE(files->GetItemRect(3, bounds, wxLIST_RECT_BOUNDS));
  wxPoint spot(-1, -1);
  for (int dy = -bounds.height; dy <= bounds.height && spot.x < 0; ++dy) {
    for (int x = 0; x < bounds.GetRight() && spot.x < 0; ++x) {
      int flags = 0;
      const wxPoint point(x + 4, bounds.y + bounds.height / 2 + dy);
      if (files->HitTest(point, flags) == 3 && (flags & wxLIST_HITTEST_ONITEMICON) != 0) spot = point;
    }
  }
  ASSERT_GE(spot.x, 0) << "row 3 has a picture";
  // The list's hit test counts in its rows' area, the child below the
  // column headers.
  wxWindow* rows = files;
  for (wxWindow* child : files->GetChildren()) {
    if (child->GetSize().y > rows->GetSize().y / 2) rows = child;
  }
  window.toggledRows.clear();
  ClickAt(rows, spot);
  ASSERT_TRUE(PumpUntil([&] { return !window.toggledRows.empty(); })) << "a click on row 3's picture";
  EXPECT_EQ(window.toggledRows.front(), 3);
  files->ClearFiles();
  EXPECT_EQ(files->GetItemCount(), 0);
  EXPECT_EQ(files->GetFileCount(), 0);
  files->AddFile("again.bin", 1, 1);
  EXPECT_STREQ(files->GetFileName(0), "again.bin") << "a pooled entry is refilled";
  files->SetFileCheckState("c.doc", 0);
  files->SetFileCheckState("a.TXT", 0);
  EXPECT_EQ(files->GetFileCheckState(0), 1) << "the names of cleared rows are forgotten, not their entries' new files";
  files->SetFileCheckState("again.bin", 0);
  EXPECT_EQ(files->GetFileCheckState(0), 0);
}

void CheckThePanels(SelectionWindow& window) {
  window.information->SetText("");
  window.frame->Layout();
  EXPECT_GE(window.information->GetSize().x, window.information->FromDIP(250)) << "empty but 250 wide";
  EXPECT_EQ(window.information->GetText(), "");
  const struct {
    int reason;
    const char* text;
  } kReasons[] = {
      {8, "This folder will not be backed up because it is excluded based on a wildcard rule."},
      {9, "This folder will not be backed up because a parent folder has been manually excluded."},
      {0, "This folder will not be backed up because a parent folder has been manually excluded."},
      {7, "This folder will not be backed up because a parent folder has been manually excluded."},
  };
  for (const auto& c : kReasons) {
    window.excluded->SetExcludedReason(c.reason);
    // The label carries the wrapping's line breaks.
    wxString shown = window.excluded->GetText();
    shown.Replace("\n", " ");
    EXPECT_EQ(shown, c.text) << c.reason;
  }
  auto* box = dynamic_cast<wxCheckBox*>(window.child->FindWindow(ChildFolderPanel::kExcludeId));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->GetName(), "check");
  EXPECT_EQ(box->GetLabel(), "Do not backup this folder");
  EXPECT_FALSE(window.child->IsExcluded());
  window.child->SetExcluded(true);
  EXPECT_TRUE(box->GetValue());
  EXPECT_EQ(window.child->GetName(), "panel");
}

TEST(CheckTreeInProcessTest, ClicksAndSpaceInTheTreeAndTheFileList) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    SelectionWindow window;
    window.Build();
    CheckTheTreeAndTheList(window, "checktree-plain");
    CheckThePanels(window);
    window.nodes.RemoveAll(false);
    window.frame->Destroy();
    wxTheApp->ProcessPendingEvents();
  }
}

// The same at twice the scale in a dark theme: the pictures are drawn at
// 64 x 36 pixels and the halves stay 16 logical pixels wide.
TEST(CheckTreeInProcessTest, DoubledScaleInADarkTheme) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  setenv("GDK_SCALE", "2", 1);
  setenv("GTK_THEME", "Adwaita:dark", 1);
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    SelectionWindow window;
    window.Build();
    EXPECT_EQ(window.tree->GetContentScaleFactor(), 2.0);
    CheckTheTreeAndTheList(window, "checktree-scaled-dark");
    window.nodes.RemoveAll(false);
    window.frame->Destroy();
    wxTheApp->ProcessPendingEvents();
  }
}

}  // namespace
