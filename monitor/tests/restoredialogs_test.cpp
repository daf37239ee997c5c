// The restore dialogs' rules apart from any window: the remote chooser's
// paths on a Windows and a Linux service and the new folder names it
// refuses; the restore option bits the two boxes give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "monitor/dialogs/RestoreOptionsDialog.h"

namespace {

TEST(RemoteFolderPath, IsBuiltFromThePartsInTheServicesStyle) {
  struct Case {
    std::vector<const char*> parts;
    int platform;
    const char* path;
  };
  const Case kCases[] = {
      {{}, 2, "/"},
      {{"home", "me"}, 2, "/home/me"},
      {{}, 0, ""},  // the Windows service lists its drives here
      {{"C:"}, 0, "C:"},
      {{"C:", "Users"}, 0, "C:\\Users"},
      {{"C:", "Users", "Documents"}, 0, "C:\\Users\\Documents"},
      {{"Volumes", "Data"}, 1, "/Volumes/Data"},
  };
  for (const Case& c : kCases) {
    TamberStringArray parts(50, 25);
    for (const char* part : c.parts) parts.Add(part);
    EXPECT_STREQ(BuildRemoteFolderPath(parts, c.platform), c.path) << "platform " << c.platform << " path " << c.path;
  }
}

TEST(RemoteFolderPath, NewFolderNamesThatLeaveTheCurrentFolderAreRefused) {
  struct Case {
    const char* name;
    bool acceptable;
  };
  const Case kCases[] = {
      {"New", true},       {"My Files", true}, {"..x", true},   {".hidden", true}, {"a\\b", true},
      {"x/y", false},      {"/abs", false},    {"end/", false}, {".", false},      {"..", false},
      {nullptr, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsAcceptableNewFolderName(c.name), c.acceptable) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(RestoreOptions, TheBoxesSetAndClearTheirBitsOnly) {
  struct Case {
    int options;
    bool missingOnly;
    bool restoreAttributes;
    int result;
  };
  const Case kCases[] = {
      {0, false, true, 0},             // unchanged defaults
      {0, false, false, 0x1},          // attributes not restored
      {0, true, false, 0x5},           // and only missing files
      {0x5, false, true, 0},           // both undone
      {0x10, true, true, 0x14},        // other bits pass through
      {0x15, false, false, 0x11},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ApplyRestoreOptionBoxes(c.options, c.missingOnly, c.restoreAttributes), c.result)
        << "options " << c.options << " missing " << c.missingOnly << " attributes " << c.restoreAttributes;
  }
}

}  // namespace
