// The backup selection tree's pictures and the selected-file list's order,
// apart from any window: which of the 104 pictures a node shows for its
// type, check state and folder type (also for values the service never
// sends), how a check box and a folder icon make one picture at a scale,
// the list's picture per file state and its two-column order, and the node
// index by id.
#include "monitor/dialogs/CheckTreeCtrl.h"
#include "monitor/dialogs/SelectedFileList.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

namespace {

// Index of folder type f with check variant v in the built set.
int Checked(int folderType, int variant) { return folderType * FolderImageSet::kCheckVariants + variant; }

TEST(FolderImageSetTest, PictureOfEveryNodeKind) {
  FolderImageSet set;
  EXPECT_EQ(set.GetFolderImageIndex(7, 3, 0), -1) << "nothing before Build";
  set.Build();
  ASSERT_EQ(set.images().size(), 104u);
  for (const wxBitmapBundle& image : set.images()) {
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(image.GetDefaultSize(), wxSize(32, 18));
  }

  struct Case {
    const char* what;
    int type;
    int checkState;
    int folderType;
    int index;
  };
  const Case kCases[] = {
      // The plain icons follow the 99 composites.
      {"own common folders: folder_star", 1, 0, 0, 99},
      {"other users: group", 2, 0, 0, 100},
      {"public folders: folder_user", 3, 0, 0, 101},
      {"one other user shares public folders' icon", 5, 0, 0, 101},
      {"all folders: computer", 4, 0, 0, 102},
      {"network shares: drive_network", 6, 0, 0, 103},
      {"plain icons ignore state and folder type", 4, 3, 9, 102},
      // Type 7: the check variant of the state.
      {"no box", 7, 0, 0, Checked(0, kCheckNone)},
      {"not selected", 7, 1, 0, Checked(0, kCheckUnchecked)},
      {"a folder below is selected", 7, 2, 0, Checked(0, kCheckCheckedGray)},
      {"selected, everything", 7, 3, 0, Checked(0, kCheckCheckedThick)},
      {"selected with own options", 7, 4, 0, Checked(0, kCheckThickGrayBg)},
      {"through the parent", 7, 5, 0, Checked(0, kCheckChecked)},
      {"through the parent, filtered", 7, 6, 0, Checked(0, kCheckCheckedGrayBg)},
      {"excluded by hand", 7, 7, 0, Checked(0, kCheckRedX)},
      {"excluded by a wildcard", 7, 8, 0, Checked(0, kCheckUncheckedGray)},
      {"excluded through a parent", 7, 9, 0, Checked(0, kCheckUncheckedGray)},
      {"state past the table: no box", 7, 10, 0, Checked(0, kCheckNone)},
      {"negative state: no box", 7, -1, 3, Checked(3, kCheckNone)},
      // Type 7: the folder icon of the folder type.
      {"a drive", 7, 3, 1, Checked(1, kCheckCheckedThick)},
      {"folder_heart", 7, 1, 2, Checked(2, kCheckUnchecked)},
      {"desktop", 7, 7, 8, Checked(8, kCheckRedX)},
      {"the last folder type", 7, 9, 10, Checked(10, kCheckUncheckedGray)},
      {"unknown folder type 11: the plain folder", 7, 3, 11, Checked(0, kCheckCheckedThick)},
      {"negative folder type: the plain folder", 7, 5, -1, Checked(0, kCheckChecked)},
      {"huge folder type: the plain folder", 7, 8, INT_MAX, Checked(0, kCheckUncheckedGray)},
      {"huge negative folder type: the plain folder", 7, 2, INT_MIN, Checked(0, kCheckCheckedGray)},
      // The root and anything else: the folder without a box.
      {"root", 0, 0, 0, 0},
      {"root ignores its state", 0, 3, 4, 0},
      {"type past the table", 8, 3, 1, 0},
      {"negative type", -1, 1, 1, 0},
  };
  for (const Case& c : kCases) {
    const int index = set.GetFolderImageIndex(c.type, c.checkState, c.folderType);
    EXPECT_EQ(index, c.index) << c.what;
    EXPECT_GE(index, 0) << c.what;
    EXPECT_LT(index, static_cast<int>(set.images().size())) << c.what;
  }
}

TEST(FolderImageSetTest, AFolderTypeOutsideTheTableAddsNothing) {
  FolderImageSet set;
  set.AddFolderImages(11, wxBitmapBundle(), wxBitmapBundle());
  set.AddFolderImages(-1, wxBitmapBundle(), wxBitmapBundle());
  EXPECT_TRUE(set.images().empty());
  set.AddFolderImages(4, wxBitmapBundle(), wxBitmapBundle());
  EXPECT_EQ(set.images().size(), 9u);
  EXPECT_EQ(set.GetFolderImageIndex(7, 7, 4), kCheckRedX);
}

TEST(FolderImageSetTest, FolderIconNames) {
  const char* const kNames[] = {"folder",      "drive",      "folder_heart", "folder_image",
                                "folder_camera", "folder_table", "folder_page", "folder_wrench",
                                "desktop",     "folder_music", "folder_font"};
  for (int i = 0; i < 11; ++i) EXPECT_STREQ(FolderIconName(i), kNames[i]) << i;
  EXPECT_STREQ(FolderIconName(11), "folder");
  EXPECT_STREQ(FolderIconName(-7), "folder");
}

// A side x side picture of one colour; alpha: 0 none, 1 an alpha channel
// (opaque but the top-left pixel transparent), 2 a mask (the top-left pixel
// masked).
wxImage Square(int side, unsigned char red, unsigned char green, unsigned char blue, int alpha) {
  wxImage image(side, side, true);
  image.SetRGB(wxRect(0, 0, side, side), red, green, blue);
  if (alpha == 1) {
    image.InitAlpha();
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) image.SetAlpha(x, y, 255);
    }
    image.SetAlpha(0, 0, 0);
  } else if (alpha == 2) {
    image.SetRGB(0, 0, 1, 2, 3);
    image.SetMaskColour(1, 2, 3);
  }
  return image;
}

struct Pixel {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
  unsigned char alpha;
};

Pixel At(const wxImage& image, int x, int y) {
  return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y), image.GetAlpha(x, y)};
}

TEST(ComposeImageTest, HalvesRowsAndTransparency) {
  struct Probe {
    int x;
    int y;
    bool opaque;
    unsigned char red;  // of an opaque pixel
  };
  struct Case {
    const char* what;
    int unit;
    int leftAlpha;   // the left half's source: see Square
    int rightAlpha;  // the right half's
    std::vector<Probe> probes;
  };
  // Left red, right blue-ish (red 7).
  const Case kCases[] = {
      {"alpha on both sides",
       1,
       1,
       1,
       {{0, 0, false, 0},    // row 0 stays clear
        {5, 17, false, 0},   // so does row 17
        {0, 1, false, 0},    // the source's own transparent pixel
        {1, 1, true, 200},   // left image row 0 lands in row 1
        {15, 16, true, 200}, // its last pixel
        {16, 1, false, 0},   // the right image's transparent corner
        {17, 1, true, 7},
        {31, 16, true, 7}}},
      {"a mask becomes alpha",
       1,
       2,
       2,
       {{0, 1, false, 0}, {1, 1, true, 200}, {16, 1, false, 0}, {31, 16, true, 7}}},
      {"a source without alpha or mask leaves its half clear",
       1,
       0,
       1,
       {{8, 8, false, 0}, {15, 16, false, 0}, {20, 8, true, 7}}},
      {"doubled scale: every offset doubles",
       2,
       1,
       1,
       {{3, 1, false, 0},    // the first two rows are the frame
        {0, 2, false, 0},    // the source's transparent corner, in row 2
        {1, 2, true, 200},   // left image row 0 from row 2 on
        {31, 33, true, 200}, // last pixel of the left half
        {32, 2, false, 0},   // right image's corner
        {34, 2, true, 7},
        {63, 33, true, 7},
        {40, 34, false, 0}}},  // the last two rows are the frame
  };
  for (const Case& c : kCases) {
    const int side = 16 * c.unit;
    const wxImage image = ComposeCheckImage(Square(side, 200, 10, 20, c.leftAlpha), Square(side, 7, 8, 250, c.rightAlpha),
                                            c.unit);
    ASSERT_EQ(image.GetSize(), wxSize(32 * c.unit, 18 * c.unit)) << c.what;
    ASSERT_TRUE(image.HasAlpha()) << c.what;
    for (const Probe& probe : c.probes) {
      const Pixel pixel = At(image, probe.x, probe.y);
      EXPECT_EQ(pixel.alpha != 0, probe.opaque) << c.what << " at " << probe.x << "," << probe.y;
      if (probe.opaque) {
        EXPECT_EQ(pixel.red, probe.red) << c.what << " at " << probe.x << "," << probe.y;
      }
    }
  }
}

TEST(ComposeImageTest, CenteredAndScaledSources) {
  const wxImage centered = ComposeCenteredImage(Square(16, 90, 0, 0, 1));
  EXPECT_EQ(At(centered, 7, 8).alpha, 0) << "left of the icon";
  EXPECT_EQ(At(centered, 8, 1).alpha, 0) << "the icon's transparent corner";
  EXPECT_EQ(At(centered, 9, 1).red, 90);
  EXPECT_NE(At(centered, 23, 16).alpha, 0) << "the icon's last pixel";
  EXPECT_EQ(At(centered, 24, 16).alpha, 0) << "right of the icon";
  EXPECT_EQ(At(centered, 12, 17).alpha, 0);

  // A source of another size is scaled to the half; an invalid one leaves
  // its half clear.
  const wxImage scaled = ComposeCheckImage(Square(8, 60, 0, 0, 0).ConvertToGreyscale(), wxImage(), 2);
  EXPECT_EQ(scaled.GetSize(), wxSize(64, 36));
  for (int x : {0, 20, 40, 63}) EXPECT_EQ(At(scaled, x, 20).alpha, 0) << x;
  wxImage opaque = Square(8, 60, 60, 60, 1);
  const wxImage grown = ComposeCheckImage(opaque, wxImage(), 2);
  EXPECT_NE(At(grown, 31, 33).alpha, 0);
  EXPECT_EQ(At(grown, 40, 20).alpha, 0);
}

TEST(SelectedFileListModelTest, PictureOfEachFileState) {
  const struct {
    int state;
    int image;
  } kCases[] = {{0, kFileImageChecked},       {1, kFileImageUncheckedGray}, {2, kFileImageUnchecked},
                {3, kFileImageRedX},          {4, kFileImageUncheckedGray}, {5, kFileImageUncheckedGray},
                {6, kFileImageUncheckedGray}, {7, kFileImageUnchecked},     {-1, kFileImageUnchecked}};
  for (const auto& c : kCases) EXPECT_EQ(FileStateImageSlot(c.state), c.image) << c.state;
}

TEST(SelectedFileListModelTest, SortColumnThenPreviousColumn) {
  FileListEntry a;
  a.filename = "alpha.txt";
  a.size = 10;
  FileListEntry b;
  b.filename = "Beta.txt";
  b.size = 10;
  FileListEntry bigA;
  bigA.filename = "ALPHA.txt";
  bigA.size = 99;
  struct Case {
    const char* what;
    ListSortState state;
    FileListEntry* left;
    FileListEntry* right;
    int result;
  };
  const Case kCases[] = {
      {"no sort column: equal", {-1, 0, true}, &a, &b, 0},
      {"names without case", {0, -1, true}, &a, &b, -1},
      {"names descending", {0, -1, false}, &a, &b, 1},
      {"same name in other case: equal", {0, -1, true}, &a, &bigA, 0},
      {"same name, sizes next", {0, 1, true}, &a, &bigA, -1},
      {"same name, sizes next, descending", {0, 1, false}, &a, &bigA, 1},
      {"sizes", {1, -1, true}, &bigA, &a, 1},
      {"equal sizes: equal without a previous column", {1, -1, true}, &a, &b, 0},
      {"equal sizes, names next", {1, 0, true}, &b, &a, 1},
      {"an unknown column compares equal", {4, -1, true}, &a, &b, 0},
      {"an unknown column, names next", {4, 0, true}, &a, &b, -1},
      {"the same column twice still ends", {0, 0, true}, &a, &bigA, 0},
  };
  for (const Case& c : kCases) {
    ListSortState state = c.state;
    EXPECT_EQ(SelectedFileList::CompareFileEntries(c.left, c.right, &state), c.result) << c.what;
  }
}

TEST(FolderTreeNodeHashTest, LookupByIdAcrossBuckets) {
  FolderTreeNodeHash nodes;
  std::vector<std::unique_ptr<FolderTreeNode>> owned;
  for (int id : {0, 1, 100, 201, 7, -3}) {
    owned.push_back(std::make_unique<FolderTreeNode>(id, 7, "/p", 1, 0, nullptr));
    nodes.Add(owned.back().get());
  }
  EXPECT_EQ(nodes.GetCount(), 6);
  for (const auto& node : owned) EXPECT_EQ(nodes.Lookup(node->nodeID), node.get()) << node->nodeID;
  EXPECT_EQ(nodes.Lookup(101), nullptr) << "the bucket of 1 but another id";
  EXPECT_EQ(nodes.Lookup(2), nullptr);
  EXPECT_STREQ(owned[0]->data, "") << "no data given: empty";
  nodes.Remove(owned[2].get());
  EXPECT_EQ(nodes.Lookup(100), nullptr);
  EXPECT_EQ(nodes.Lookup(0), owned[0].get()) << "the other node of its bucket stays";
  nodes.RemoveAll(false);
}

}  // namespace
