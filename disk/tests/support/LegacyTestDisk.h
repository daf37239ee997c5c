// A "1.0" online disk in the local object store for the tests of the 1.0
// format and of the converter. LegacySite is the bucket, filled with s3cmd
// from a description of a tree, so the fixture is written by a tool that
// knows nothing of our code; LegacyClient is a configured OrvaneLegacy over
// it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/formats/LegacyObjectName.h"
#include "disk/formats/OrvaneLegacy.h"
#include "disk/tests/support/AttributePairs.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/S3TestSupport.h"

namespace legacytest {

// One file or directory of a 1.0 tree. attributes: key NUL value NUL pairs,
// or empty.
struct LegacyItem {
  std::string path;
  bool isDirectory;
  std::string content;
  std::string attributes;
};


using disktest::Pairs;

// The 1.0 bucket of one test (the Compatible tests' bucket with its s3cmd),
// filled from a description of a tree.
class LegacySite : public compattest::CompatSite {
 public:
  using CompatSite::CompatSite;

  // Uploads the tree with s3cmd: every item's object under its 1.0 name (a
  // directory's placeholder with 16 bytes, as the format writes it), and an
  // empty ".attr" object for every item with attributes. The objects are
  // made as files of one local folder and sent with one command.
  // Returns s3cmd's output on failure, "" on success.
  std::string Upload(const std::vector<LegacyItem>& items) const {
    testenv::TempDir folder;
    for (const LegacyItem& item : items) {
      const int type = item.isDirectory ? LegacyObjectName::kDirectory : LegacyObjectName::kFile;
      testenv::WriteWholeFile(folder.file(testenv::ToStd(LegacyObjectName::GetObjectName(item.path.c_str(), type))),
                              item.isDirectory ? std::string("0123456789abcdef") : item.content);
      if (!item.attributes.empty()) {
        testenv::WriteWholeFile(folder.file(testenv::ToStd(LegacyObjectName::GetAttributesObjectName(
                                    item.path.c_str(), item.isDirectory, testenv::FromStd(item.attributes)))),
                                "");
      }
    }
    testenv::CommandResult result = s3cmd().Run("put --recursive " + testenv::ShellQuote(folder.path() + "/") + " " +
                                                s3test::S3Url(bucketName(), ""));
    return result.exitCode == 0 ? std::string() : result.output;
  }

  // Deletes one object behind the disk's back.
  void Remove(const std::string& objectName) { Admin().DeleteFileW(objectName.c_str()); }
};

// One program's configured OrvaneLegacy over a LegacySite; listings stay
// cached (no expiry), so a test decides when the disk looks again.
class LegacyClient : public compattest::PathNamedClient<OrvaneLegacy> {
 public:
  explicit LegacyClient(LegacySite& site) : PathNamedClient(site.env(), site.bucketName()) {}
};

}  // namespace legacytest
