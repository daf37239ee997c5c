// The folder tree of one online disk, read folder by folder from the
// service as the user opens them, and the modal chooser around it that the
// advanced backup options and the remote sync folder dialogs use to pick a
// remote path.
//
// BucketBrowserTreeCtrl: below a hidden root "Orvane" one node per entry of
// a listing (folders and files alike), each carrying its full remote path
// (RBTCData). A node not read yet has one placeholder child (no label, no
// data) that makes it expandable; expanding it replaces the placeholder by
// the folder's listing. Picture 0 is a folder, 1 a folder marked excluded
// (for owners that mark folders).
//
// Ownership: the manager is borrowed; the tree items own their data.
// Thread rule: GUI thread only; a listing is a synchronous call to the
// service that blocks the GUI thread while it runs.
#pragma once

#include <functional>
#include <memory>

#include <wx/dialog.h>
#include <wx/treectrl.h>

#include "foundation/strings/CStr.h"

class DirectoryList;
class OVManagerProxy;

class RBTCData : public wxTreeItemData {
 public:
  explicit RBTCData(const char* path) : path(path != nullptr ? path : "") {}

  CStr path;  // UTF-8, as the listing gave it ("/Photos/2010")
};

class BucketBrowserTreeCtrl : public wxTreeCtrl {
 public:
  // Both users create the tree with this id; its expansions are bound to it.
  static constexpr int kId = 10101;
  // Picture indices.
  static constexpr int kFolderImage = 0;
  static constexpr int kExcludedImage = 1;

  // The listing of path ("" the top level) on online disk bucketID, owned by
  // the caller; throws OVException on failure.
  using Lister = std::function<std::unique_ptr<DirectoryList>(int bucketID, const char* path)>;

  BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = wxTR_DEFAULT_STYLE,
                        const wxValidator& validator = wxDefaultValidator, const wxString& name = "treeCtrl");

  // Keeps manager and bucketID, sets the pictures, adds the root and reads
  // the top level. A null manager: OVException xAssertFailed
  // "manager != NULL", and nothing else happens.
  void Init(OVManagerProxy* manager, int bucketID);
  // The same with the listings from lister (an empty function: the same
  // exception as a null manager).
  void Init(Lister lister, int bucketID);

  // Appends item's listing (not "/~VersionArchive") as nodes with a
  // placeholder each. A failed listing is shown ("Error getting remote
  // directory listing") and leaves item without children.
  void PopulateTree(const wxTreeItemId& item);

  // The node of path (UTF-8) below parentItem, reading the folders on the
  // way; invalid when there is none. Neither selects nor scrolls. Throws
  // xAssertFailed for a null path ("path != NULL") and for a child without
  // data met on the way ("data != NULL").
  wxTreeItemId SearchForPath(const wxTreeItemId& parentItem, const char* path);

  // The selected node's path; "/" for the root; "" without a selection.
  wxString GetSelectedPath() const;

 private:
  void OnItemExpanding(wxTreeEvent& event);
  // True when item holds only the placeholder of a folder not read yet.
  bool HoldsOnlyPlaceholder(const wxTreeItemId& item) const;

  OVManagerProxy* manager_ = nullptr;  // not owned
  int bucketID_ = 0;
  Lister lister_;
};

class BucketBrowserDialog : public wxDialog {
 public:
  // message is shown above the tree, wrapped to the dialog's width less 40.
  BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& message,
                      const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");

  // The tree's Init; throws as it does.
  void Init(OVManagerProxy* manager, int bucketID) { tree->Init(manager, bucketID); }
  void Init(BucketBrowserTreeCtrl::Lister lister, int bucketID) { tree->Init(std::move(lister), bucketID); }

  wxString GetSelectedPath() const { return tree->GetSelectedPath(); }

  BucketBrowserTreeCtrl* tree;
};
