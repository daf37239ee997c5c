/*
 * Fills a folder tree lazily from a listing function. Init stores that function, adds the root and
 * reads the top level through PopulateTree, which gives each new node its path and an empty
 * placeholder child. Expanding a node, or searching for a path through it, swaps the placeholder
 * for the real listing, so a folder that has been read is not fetched again. The dialog only wraps
 * the tree with a message and buttons, and its tree stays empty until Init is called.
 */
#include "monitor/dialogs/BucketBrowser.h"

#include <cstring>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMImages.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

constexpr const char* kListingFailed = "Error getting remote directory listing";

// __FILE__ and __LINE__ name this helper, so where has to name the method whose check failed.
[[noreturn]] void AssertFailed(const char* where, const char* text) {
  throw OVException(xAssertFailed, __FILE__, __LINE__, where, "xAssertFailed", nullptr, text);
}

// The label of a listing entry: the text after its path's last '/'.
wxString LabelOf(const char* path) {
  // "/Photos/2010" gives "2010"; a path without a slash is shown whole.
  const char* slash = std::strrchr(path, '/');
  return wxString::FromUTF8(slash != nullptr ? slash + 1 : path);
}

}  // namespace

BucketBrowserTreeCtrl::BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                             const wxSize& size, long style, const wxValidator& validator,
                                             const wxString& name)
    : wxTreeCtrl(parent, id, position, size, style, validator, name) {
  // Bound to kId alone: a tree created with another id would never load its folders on expansion.
  Bind(wxEVT_TREE_ITEM_EXPANDING, &BucketBrowserTreeCtrl::OnItemExpanding, this, kId);
}

void BucketBrowserTreeCtrl::Init(OVManagerProxy* manager, int bucketID) {
  manager_ = manager;
  bucketID_ = bucketID;
  if (manager == nullptr) AssertFailed("BucketBrowserTreeCtrl::Init", "manager != NULL");
  // The stored function keeps the bare manager pointer, so the manager must live as long as the
  // tree can still list folders.
  Init([manager](int bucket, const char* path) { return manager->GetDirectoryListing(bucket, path); }, bucketID);
}

void BucketBrowserTreeCtrl::Init(Lister lister, int bucketID) {
  bucketID_ = bucketID;
  if (!lister) AssertFailed("BucketBrowserTreeCtrl::Init", "manager != NULL");
  lister_ = std::move(lister);
  wxVector<wxBitmapBundle> images;
  images.push_back(IconPackBundle("folder"));
  images.push_back(IconPackBundle("folder_delete"));
  SetImages(images);
  // The root carries no RBTCData, which PopulateTree reads as the empty path of the top level. A
  // wx tree holds a single root, so Init is meant to run once per tree.
  const wxTreeItemId root = AddRoot("Orvane");
  PopulateTree(root);
}

// Only appends, so callers remove the placeholder first; otherwise it would stay among the real
// entries. Callers learn of a failure only by finding no children afterwards.
void BucketBrowserTreeCtrl::PopulateTree(const wxTreeItemId& item) {
  const auto* data = dynamic_cast<const RBTCData*>(GetItemData(item));
  const CStr path = data != nullptr ? data->path : CStr();
  std::unique_ptr<DirectoryList> listing;
  try {
    listing = lister_(bucketID_, path);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BucketBrowserTreeCtrl::PopulateTree");
    // The inner block releases the log lock before the message below waits for the user.
    if (g_debugLevel > 2) {
      TDebugLogLock lock;
      ReportError(2, &e, kListingFailed);
    }
    ShowExceptionMessage(2, e, kListingFailed);
    return;
  }
  // No listing is treated like an empty one, without a message.
  if (!listing) return;
  for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
    if (entry->IsVersionArchiveRoot()) continue;
    const wxTreeItemId child = AppendItem(item, LabelOf(entry->path), kFolderImage, -1, new RBTCData(entry->path));
    // The placeholder makes the folder expandable until it is read.
    AppendItem(child, wxString());
  }
}

bool BucketBrowserTreeCtrl::HoldsOnlyPlaceholder(const wxTreeItemId& item) const {
  // Counts all descendants, not just children. A folder with one unread entry counts 2, the entry
  // and its placeholder. If that entry was read and found empty the count is 1, and the data check
  // below tells it from a placeholder.
  if (GetChildrenCount(item, true) != 1) return false;
  wxTreeItemIdValue cookie;
  const wxTreeItemId child = GetFirstChild(item, cookie);
  return child.IsOk() && GetItemData(child) == nullptr;
}

void BucketBrowserTreeCtrl::OnItemExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  // Runs before the node opens, so the listing is in place when it does. A node that already has
  // real children passes both tests untouched and is not read again.
  if (HoldsOnlyPlaceholder(item)) DeleteChildren(item);
  if (GetChildrenCount(item, false) == 0) PopulateTree(item);
}

// Walks siblings until one is the path or a folder above it, then goes down and never back up. For
// "/Photos/2010" it passes "/Docs", enters "/Photos", reading it if needed, and returns the equal
// child. The children of parentItem itself must already be read, since a placeholder there has no
// data and raises the exception.
wxTreeItemId BucketBrowserTreeCtrl::SearchForPath(const wxTreeItemId& parentItem, const char* path) {
  static constexpr const char* kWhere = "BucketBrowserTreeCtrl::SearchForPath";
  if (path == nullptr) AssertFailed(kWhere, "path != NULL");
  wxTreeItemId parent = parentItem;
  wxTreeItemIdValue cookie;
  wxTreeItemId child = GetFirstChild(parent, cookie);
  while (child.IsOk()) {
    const auto* data = dynamic_cast<const RBTCData*>(GetItemData(child));
    if (data == nullptr) AssertFailed(kWhere, "data != NULL");
    if (std::strcmp(data->path, path) == 0) return child;
    // Equal paths have returned above, so a match here is a folder on the way to path.
    if (IsSameOrSubPath(data->path, path, '/')) {
      parent = child;
      if (HoldsOnlyPlaceholder(parent)) {
        DeleteChildren(parent);
        PopulateTree(parent);
        // The folder is empty or its listing failed; in the second case PopulateTree has already
        // shown the error.
        if (GetChildrenCount(parent, true) == 0) return wxTreeItemId();
      }
      child = GetFirstChild(parent, cookie);
    } else {
      child = GetNextSibling(child);
    }
  }
  return wxTreeItemId();
}

wxString BucketBrowserTreeCtrl::GetSelectedPath() const {
  const wxTreeItemId item = GetSelection();
  if (!item.IsOk()) return wxString();
  const auto* data = dynamic_cast<const RBTCData*>(GetItemData(item));
  if (data == nullptr) return "/";
  return wxString::FromUTF8(static_cast<const char*>(data->path));
}

BucketBrowserDialog::BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxString& message, const wxPoint& position, const wxSize& size,
                                         long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  // Wrapped once, at the width the dialog has now; resizing it later does not move the line
  // breaks.
  text->Wrap(GetSize().x - FromDIP(40));
  const int border = FromDIP(5);
  sizer->Add(text, 0, wxEXPAND | wxALL, border);
  tree = new BucketBrowserTreeCtrl(this, BucketBrowserTreeCtrl::kId, wxDefaultPosition, wxDefaultSize,
                                   wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT, wxDefaultValidator,
                                   "treeCtrl");
  // The only item with a proportion, so the tree takes all the extra height when the dialog grows.
  sizer->Add(tree, 1, wxEXPAND | wxALL, border);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  // The row itself is right-aligned below.
  buttons->Add(ok, 0, wxALL, border);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, border);
  ok->SetDefault();
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, border);
  SetSizer(sizer);
  sizer->Layout();
}
