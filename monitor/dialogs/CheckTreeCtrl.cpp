#include "monitor/dialogs/CheckTreeCtrl.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "monitor/dialogs/OVMImages.h"

wxDEFINE_EVENT(EVT_CHECKTREE_ITEM_TOGGLED, wxTreeEvent);

wxIMPLEMENT_ABSTRACT_CLASS(CheckTreeCtrl, wxTreeCtrl);

FolderTreeNode::FolderTreeNode(int nodeID, int type, const char* path, int checkState, int folderType,
                               const char* data)
    : nodeID(nodeID),
      type(type),
      checkState(checkState),
      folderType(folderType),
      path(path != nullptr ? path : ""),
      data(data != nullptr ? data : "") {}

FolderTreeNodeHash::FolderTreeNodeHash() : TamberHash(&FolderTreeNodeHash::Hash, &FolderTreeNodeHash::Compare) {}

unsigned int FolderTreeNodeHash::Hash(int nodeID, unsigned int buckets) {
  return static_cast<unsigned int>(nodeID) % buckets;
}

int FolderTreeNodeHash::Compare(int itemKey, int key) { return itemKey - key; }

int CheckVariantOfState(int checkState) {
  switch (checkState) {
    case 1:
      return kCheckUnchecked;
    case 2:
      return kCheckCheckedGray;
    case 3:
      return kCheckCheckedThick;
    case 4:
      return kCheckThickGrayBg;
    case 5:
      return kCheckChecked;
    case 6:
      return kCheckCheckedGrayBg;
    case 7:
      return kCheckRedX;
    case 8:
    case 9:
      return kCheckUncheckedGray;
    default:
      return kCheckNone;
  }
}

namespace {

const char* const kFolderIcons[FolderImageSet::kFolderTypes] = {
    "folder",        "drive",       "folder_heart",  "folder_image", "folder_camera", "folder_table",
    "folder_page",   "folder_wrench", "desktop",     "folder_music", "folder_font",
};

// In the order of CheckVariant; the first has no box.
const char* const kCheckIcons[FolderImageSet::kCheckVariants] = {
    nullptr,          "cb_unchecked",         "cb_checked_thick",  "cb_checked",      "cb_redx",
    "cb_unchecked_gray", "cb_checked_thick_graybg", "cb_checked_graybg", "cb_checked_gray",
};

// In the order of the plain-icon indices.
const char* const kPlainIconNames[FolderImageSet::kPlainIcons] = {"folder_star", "group", "folder_user", "computer",
                                                              "drive_network"};

constexpr int kHalf = 16;
constexpr int kWidth = 32;
constexpr int kHeight = 18;

// Copies source (scaled to side x side when it is not) into frame at (x, y)
// with its alpha; a source without alpha or mask leaves the area as it is.
void Paste(wxImage& frame, wxImage source, int x, int y, int side) {
  if (!source.IsOk()) return;
  if (source.GetWidth() != side || source.GetHeight() != side) {
    source = source.Scale(side, side, wxIMAGE_QUALITY_HIGH);
  }
  if (!source.HasAlpha()) {
    if (!source.HasMask()) return;
    source.InitAlpha();
  }
  const unsigned char* rgb = source.GetData();
  const unsigned char* alpha = source.GetAlpha();
  unsigned char* frameRgb = frame.GetData();
  unsigned char* frameAlpha = frame.GetAlpha();
  const int frameWidth = frame.GetWidth();
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      const int from = row * side + column;
      const int to = (y + row) * frameWidth + x + column;
      std::copy(rgb + 3 * from, rgb + 3 * from + 3, frameRgb + 3 * to);
      frameAlpha[to] = alpha[from];
    }
  }
}

wxImage TransparentFrame(int unit) {
  wxImage frame(kWidth * unit, kHeight * unit, true);
  frame.InitAlpha();
  std::fill(frame.GetAlpha(), frame.GetAlpha() + frame.GetWidth() * frame.GetHeight(), 0);
  return frame;
}

// A tree picture that composes itself from its icons' bundles at whatever
// scale the tree asks for, so that both halves stay sharp.
class ComposedImage : public wxBitmapBundleImpl {
 public:
  // left invalid: a check variant without a box; centered: one icon in the
  // middle of the frame.
  ComposedImage(wxBitmapBundle left, wxBitmapBundle right, bool centered)
      : left_(std::move(left)), right_(std::move(right)), centered_(centered) {}

  wxSize GetDefaultSize() const override { return wxSize(kWidth, kHeight); }

  wxSize GetPreferredBitmapSizeAtScale(double scale) const override {
    const int unit = UnitOf(scale);
    return wxSize(kWidth * unit, kHeight * unit);
  }

  wxBitmap GetBitmap(const wxSize& size) override {
    const int unit = std::max(1, size.y / kHeight);
    auto known = made_.find(unit);
    if (known != made_.end()) return known->second;
    const wxSize side(kHalf * unit, kHalf * unit);
    wxImage image;
    if (centered_) {
      image = ComposeCenteredImage(ImageOf(right_, side), unit);
    } else {
      image = ComposeCheckImage(ImageOf(left_, side), ImageOf(right_, side), unit);
    }
    wxBitmap bitmap(image);
    made_.emplace(unit, bitmap);
    return bitmap;
  }

 private:
  // Whole multiples only: the halves' pixels stay on the icons' own grid.
  static int UnitOf(double scale) { return std::max(1, static_cast<int>(std::lround(scale))); }

  static wxImage ImageOf(const wxBitmapBundle& bundle, const wxSize& side) {
    if (!bundle.IsOk()) {
      // The blank half: fully transparent.
      wxImage blank(side, true);
      blank.InitAlpha();
      std::fill(blank.GetAlpha(), blank.GetAlpha() + side.x * side.y, 0);
      return blank;
    }
    return bundle.GetBitmap(side).ConvertToImage();
  }

  wxBitmapBundle left_;
  wxBitmapBundle right_;
  bool centered_;
  std::map<int, wxBitmap> made_;
};

wxBitmapBundle Composed(const wxBitmapBundle& left, const wxBitmapBundle& right, bool centered) {
  return wxBitmapBundle::FromImpl(new ComposedImage(left, right, centered));
}

}  // namespace

const char* FolderIconName(int folderType) {
  if (folderType < 0 || folderType >= FolderImageSet::kFolderTypes) return kFolderIcons[0];
  return kFolderIcons[folderType];
}

wxImage ComposeCheckImage(const wxImage& left, const wxImage& right, int unit) {
  unit = std::max(1, unit);
  wxImage frame = TransparentFrame(unit);
  Paste(frame, left, 0, unit, kHalf * unit);
  Paste(frame, right, kHalf * unit, unit, kHalf * unit);
  return frame;
}

wxImage ComposeCenteredImage(const wxImage& image, int unit) {
  unit = std::max(1, unit);
  wxImage frame = TransparentFrame(unit);
  Paste(frame, image, (kHalf / 2) * unit, unit, kHalf * unit);
  return frame;
}

FolderImageSet::FolderImageSet() {
  for (auto& row : checkImages_) row.fill(-1);
  plainImages_.fill(-1);
}

int FolderImageSet::Add(const wxBitmapBundle& image) {
  images_.push_back(image);
  return static_cast<int>(images_.size()) - 1;
}

void FolderImageSet::Build() {
  images_.clear();
  images_.reserve(kImageCount);
  // The blank stands for the box-less half: an invalid bundle composes as
  // fully transparent.
  const wxBitmapBundle blank;
  for (int folderType = 0; folderType < kFolderTypes; ++folderType) {
    AddFolderImages(folderType, blank, IconPackBundle(kFolderIcons[folderType]));
  }
  for (int i = 0; i < kPlainIcons; ++i) plainImages_[i] = Add(Composed(blank, IconPackBundle(kPlainIconNames[i]), true));
}

void FolderImageSet::AddFolderImages(int folderType, const wxBitmapBundle& blank, const wxBitmapBundle& folderIcon) {
  if (folderType < 0 || folderType >= kFolderTypes) return;
  for (int variant = 0; variant < kCheckVariants; ++variant) {
    const wxBitmapBundle box = variant == kCheckNone ? blank : IconPackBundle(kCheckIcons[variant]);
    checkImages_[folderType][variant] = Add(Composed(box, folderIcon, false));
  }
}

int FolderImageSet::GetFolderImageIndex(int type, int checkState, int folderType) const {
  switch (type) {
    case kFolderNodeOwnFolders:
      return plainImages_[0];
    case kFolderNodeOtherUsers:
      return plainImages_[1];
    case kFolderNodePublicFolders:
    case kFolderNodeUser:
      return plainImages_[2];
    case kFolderNodeAllFolders:
      return plainImages_[3];
    case kFolderNodeNetworkShares:
      return plainImages_[4];
    case kFolderNodeFolder:
      // The service knows eleven folder icons; anything else it might send
      // shows the plain folder rather than an index past the table.
      if (folderType < 0 || folderType >= kFolderTypes) folderType = 0;
      return checkImages_[folderType][CheckVariantOfState(checkState)];
    default:
      return checkImages_[0][kCheckNone];
  }
}

CheckTreeCtrl::CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                             long style, const wxValidator& validator, const wxString& name)
    : wxTreeCtrl(parent, id, position, size, style, validator, name) {
  // Bound handlers run before the tree's own: a click still reaches it
  // (skipped), Space does not.
  Bind(wxEVT_LEFT_DOWN, &CheckTreeCtrl::OnLeftDown, this);
  Bind(wxEVT_CHAR, &CheckTreeCtrl::OnChar, this);
}

wxTreeItemId CheckTreeCtrl::CheckBoxHitTest(const wxPoint& point) {
  int flags = 0;
  const wxTreeItemId item = HitTest(point, flags);
  if (!item.IsOk() || (flags & wxTREE_HITTEST_ONITEMICON) == 0) return wxTreeItemId();
  // The box is the left half of the picture. The tree counts a pixel or two
  // right of a picture as still on it, so the half is measured from the
  // picture's left edge, found by stepping left while the same item's
  // picture is hit, rather than by a second test half a picture further on.
  const int width = HasImages() ? GetImageLogicalSize(this, 0).x : 2 * kHalf;
  int left = point.x;
  while (left > point.x - width) {
    int leftFlags = 0;
    if (HitTest(wxPoint(left - 1, point.y), leftFlags) != item || (leftFlags & wxTREE_HITTEST_ONITEMICON) == 0) break;
    --left;
  }
  return point.x - left < width / 2 ? item : wxTreeItemId();
}

void CheckTreeCtrl::SendItemToggled(const wxTreeItemId& item) {
  wxTreeEvent toggled(EVT_CHECKTREE_ITEM_TOGGLED, this, item);
  GetEventHandler()->ProcessEvent(toggled);
}

void CheckTreeCtrl::OnLeftDown(wxMouseEvent& event) {
  const wxTreeItemId item = CheckBoxHitTest(event.GetPosition());
  if (item.IsOk()) SendItemToggled(item);
  // The tree still selects the item.
  event.Skip();
}

void CheckTreeCtrl::OnChar(wxKeyEvent& event) {
  if (event.GetKeyCode() != WXK_SPACE) {
    event.Skip();
    return;
  }
  const wxTreeItemId item = GetSelection();
  // A tree that gets the focus with nothing selected makes its hidden root
  // current; no one can see or mean that item.
  if (!item.IsOk() || (HasFlag(wxTR_HIDE_ROOT) && item == GetRootItem())) return;
  SendItemToggled(item);
}
