// The folder tree of the backup selection dialog and its pictures.
//
// CheckTreeCtrl: a tree whose items show a 32 x 18 picture made of a check
// box (left half) and a folder icon (right half). A left click on the check
// box half of an item's picture, or Space on the selected item, raises
// EVT_CHECKTREE_ITEM_TOGGLED (a wxTreeEvent with the tree's id and the item)
// and has it handled before the click or key returns. The tree never
// changes an item's state itself: the backup-selection controller in the
// service computes every state and its owner only shows it.
//
// FolderTreeNode: the item data tying a tree item to the controller's node
// id; FolderTreeNodeHash indexes the nodes by id without owning them (the
// tree items do).
//
// FolderImageSet: the 104 pictures of the tree (nine check variants for each
// of the eleven folder icons, then five plain icons) as bitmap bundles, so
// that the tree draws them at its window's scale, and the table that turns
// a node's type, check state and folder type into a picture's index.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <array>
#include <string>

#include <wx/bmpbndl.h>
#include <wx/image.h>
#include <wx/treectrl.h>
#include <wx/vector.h>

#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

wxDECLARE_EVENT(EVT_CHECKTREE_ITEM_TOGGLED, wxTreeEvent);

// Node types as the controller sends them.
enum FolderNodeType {
  kFolderNodeRoot = 0,          // the hidden root, "ROOT"
  kFolderNodeOwnFolders = 1,    // "%s's Common Folders"
  kFolderNodeOtherUsers = 2,    // "Other Users"
  kFolderNodePublicFolders = 3, // "Public Folders"
  kFolderNodeAllFolders = 4,    // "All Folders"
  kFolderNodeUser = 5,          // one user below "Other Users"
  kFolderNodeNetworkShares = 6, // "Network Shares"
  kFolderNodeFolder = 7,        // a folder, drive or share with a check box
};

class FolderTreeNode : public wxTreeItemData, public TamberListLinks<FolderTreeNode> {
 public:
  // path and data are UTF-8; null is the empty text.
  FolderTreeNode(int nodeID, int type, const char* path, int checkState, int folderType, const char* data);

  int GetKey() const { return nodeID; }

  const int nodeID;      // 0 is the hidden root
  const int type;        // a FolderNodeType
  int checkState;        // of a type-7 node: 0 to 9, see FolderImageSet
  const int folderType;  // 0 to 10: the folder icon of a type-7 node
  const CStr path;       // for a network share its UNC path
  const CStr data;       // the controller's extra text, empty when none
  // The label's lowered UTF-16 units, as the dialog orders folders by them;
  // set when the item is made.
  std::u16string sortKey;
};

// The dialog's index of its nodes by node id: 100 buckets, no lock. It
// never deletes a node; its owner empties it before the tree goes.
class FolderTreeNodeHash : public TamberHash<FolderTreeNode, int, int, 100> {
 public:
  FolderTreeNodeHash();

  static unsigned int Hash(int nodeID, unsigned int buckets);
  static int Compare(int itemKey, int key);
};

// Pictures of the check boxes in the order of the nine check variants.
enum CheckVariant {
  kCheckNone = 0,             // no box
  kCheckUnchecked = 1,        // cb_unchecked
  kCheckCheckedThick = 2,     // cb_checked_thick
  kCheckChecked = 3,          // cb_checked
  kCheckRedX = 4,             // cb_redx
  kCheckUncheckedGray = 5,    // cb_unchecked_gray
  kCheckThickGrayBg = 6,      // cb_checked_thick_graybg
  kCheckCheckedGrayBg = 7,    // cb_checked_graybg
  kCheckCheckedGray = 8,      // cb_checked_gray
};

// The check variant a type-7 node of checkState shows: 0 and any state
// outside 1 to 9 show no box.
int CheckVariantOfState(int checkState);

// The icon name ("folder_tpm" without "_tpm") of a folder type 0 to 10;
// any other folder type has the plain folder's.
const char* FolderIconName(int folderType);

// A 32u x 18u picture, transparent at first, whose rows u to 17u - 1 take
// left in columns 0 to 16u - 1 and right in columns 16u to 32u - 1 (u =
// unit, the window's scale; the halves are 16u x 16u and are scaled to that
// when they are not). Each half takes its source's alpha, a mask turned into
// alpha first; a half whose source has neither stays transparent, as does
// a half whose source is not ok.
wxImage ComposeCheckImage(const wxImage& left, const wxImage& right, int unit = 1);
// The same frame with image alone in columns 8u to 24u - 1.
wxImage ComposeCenteredImage(const wxImage& image, int unit = 1);

class FolderImageSet {
 public:
  static constexpr int kFolderTypes = 11;
  static constexpr int kCheckVariants = 9;
  static constexpr int kPlainIcons = 5;
  static constexpr int kImageCount = kFolderTypes * kCheckVariants + kPlainIcons;

  // The set, empty until Build.
  FolderImageSet();

  // Makes all 104 pictures, each as a bundle that composes itself at the
  // scale asked of it: for folder types 0 to 10 AddFolderImages, then the
  // plain icons folder_star, group, folder_user, computer and
  // drive_network centred.
  void Build();

  // Adds the nine composites of folderType (blank or a check box, then the
  // folder icon) and records their indices. folderType outside 0 to 10:
  // nothing.
  void AddFolderImages(int folderType, const wxBitmapBundle& blank, const wxBitmapBundle& folderIcon);

  // The picture of a node: types 1 to 6 their plain icon (5 shares 3's);
  // type 7 the check variant of checkState with the icon of folderType (a
  // folderType outside 0 to 10 the plain folder's); type 0 and any other
  // type the folder without a box. -1 before Build.
  int GetFolderImageIndex(int type, int checkState, int folderType) const;

  // The pictures in index order, for wxTreeCtrl::SetImages.
  const wxVector<wxBitmapBundle>& images() const { return images_; }

 private:
  int Add(const wxBitmapBundle& image);

  wxVector<wxBitmapBundle> images_;
  std::array<std::array<int, kCheckVariants>, kFolderTypes> checkImages_;
  // folder_star, group, folder_user, computer, drive_network.
  std::array<int, kPlainIcons> plainImages_;
};

class CheckTreeCtrl : public wxTreeCtrl {
 public:
  CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTR_DEFAULT_STYLE,
                const wxValidator& validator = wxDefaultValidator, const wxString& name = "treeCtrl");

  // The item whose check box half (the left 16 of the picture's 32
  // columns) lies under point (client coordinates). Invalid elsewhere (the
  // folder icon half, the label, the expand button, empty space).
  wxTreeItemId CheckBoxHitTest(const wxPoint& point);

  // Raises the toggle event for item and has it handled before returning.
  // Space does so for the selected item, never for a hidden root.
  void SendItemToggled(const wxTreeItemId& item);

 private:
  void OnLeftDown(wxMouseEvent& event);
  void OnChar(wxKeyEvent& event);

  wxDECLARE_ABSTRACT_CLASS(CheckTreeCtrl);
};
