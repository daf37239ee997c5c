#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/FoundBucketInfo.h"
#include "config/OnlineDiskNames.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/errors/OVException.h"

namespace {

// MD5 digests computed with Python's hashlib:
//   "AKIAIOSFODNN7EXAMPLE" -> 317e57264a966286e99d010ff05dedab
//   "key15"                -> 5fad0a4b0df1932909bac2090c156b8e (three bytes below 0x10)
const std::string kHex = "317e57264a966286e99d010ff05dedab";
const std::string kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kUS = "ov2-" + kHex + "-us";
const std::string kEU = "ov2-" + kHex + "-eu";

struct TypeCase {
  std::string name;
  int accountType;
  int expected;
};

const TypeCase kTypeCases[] = {
    // Nimbox: the name does not matter.
    {"anything at all", 2, 3},
    {"", 2, 3},
    {kUS, 2, 3},
    // 2.0 on Amazon S3.
    {kUS, 0, 2},
    {kEU, 1, 2},
    {kEU + "/My Disk", 0, 2},
    {kUS + "/a/b", 3, 2},
    {kEU + "x", 0, 0},
    {kEU + "-", 0, 0},
    {"ov2-" + kHex + "-ca", 0, 0},
    {"ov2-" + kHex.substr(0, 31) + "-us", 0, 0},
    {"ov2-" + kHex.substr(0, 31) + "-us/x", 0, 0},
    {"ov2-317E57264A966286E99D010FF05DEDAB-us", 0, 0},
    {"ov2-" + kHex, 0, 0},
    {"ov2-" + kHex + "-u", 0, 0},
    {"ov2x" + kHex + "-us", 0, 0},
    {"ov3-" + kHex + "-us", 0, 0},
    // 1.0: 17 to 32 lower-case hex digits, '-', at least one more character.
    {"0123456789abcdef0-word", 0, 1},
    {"0123456789abcdef-word", 0, 0},
    {"0123456789abcdef0-", 0, 0},
    {kHex + "-x", 1, 1},
    {kHex + "0-x", 0, 0},
    {"5fada4bdf193299bac29c156b8e-Photos", 0, 1},
    {"0123456789ABCDEF0-word", 0, 0},
    {"0123456789abcdef0_word", 0, 0},
    // Compatible.
    {"my-bucket", 0, 0},
    {"", 0, 0},
    {"photos.example.com", 3, 0},
};

TEST(OnlineDiskNamesTest, TypeFromBucketName) {
  for (const TypeCase& c : kTypeCases) {
    EXPECT_EQ(GetOnlineDiskTypeFromBucketName(c.name.c_str(), "ignored", c.accountType), c.expected)
        << "name '" << c.name << "' accountType " << c.accountType;
  }
  EXPECT_EQ(GetOnlineDiskTypeFromBucketName(nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetOnlineDiskTypeFromBucketName(nullptr, nullptr, 2), 3);
}

struct DisplayCase {
  std::string name;
  int accountType;
  std::string expected;
};

const DisplayCase kDisplayCases[] = {
    // Compatible: unchanged, slashes and all.
    {"my-bucket", 0, "my-bucket"},
    {"a/b-c", 0, "a/b-c"},
    // Nimbox: the first nine characters go.
    {"nxov2-us-Photos", 2, "Photos"},
    {"nxov2-eu-My Disk", 2, "My Disk"},
    {"nxov2-eu-", 2, ""},
    {"short", 2, ""},
    // 1.0: after the last '/', else after the first '-'.
    {"0123456789abcdef0-My Disk", 0, "My Disk"},
    {"0123456789abcdef0-a-b", 0, "a-b"},
    {"0123456789abcdef0-a/b/Photos", 0, "Photos"},
    {"0123456789abcdef0-a/", 0, ""},
    // 2.0: after the last '/', without a leading number and its separator;
    // digits that go on with a letter are part of the name.
    {kUS + "/Photos", 0, "Photos"},
    {kUS + "/123-Photos", 0, "Photos"},
    {kEU + "/123abc", 1, "123abc"},
    {kUS + "/12Photos", 0, "12Photos"},
    {kUS + "/3DModels", 0, "3DModels"},
    {kUS + "/2010", 0, "2010"},
    {kUS + "/007", 0, "007"},
    {kUS + "/12_x", 0, "x"},
    {kUS + "/7 Days", 0, "Days"},
    {kUS + "/12-", 0, ""},
    {kUS + "/a/05-y", 0, "y"},
    {kUS + "/", 0, ""},
    {kUS, 0, kUS},
    // A multi-byte letter after the digits is a letter: the name stays whole.
    {kUS + "/12\xc3\xa9t\xc3\xa9", 0, "12\xc3\xa9t\xc3\xa9"},
};

TEST(OnlineDiskNamesTest, DisplayNameFromBucketName) {
  for (const DisplayCase& c : kDisplayCases) {
    CStr shown = GetDisplayNameFromBucketName(c.name.c_str(), "", c.accountType);
    EXPECT_EQ(std::string(shown), c.expected) << "name '" << c.name << "' accountType " << c.accountType;
  }
  EXPECT_EQ(std::string(GetDisplayNameFromBucketName(nullptr, nullptr, 0)), "");
}

struct NameCase {
  int type;
  bool european;
  std::string accessKey;
  std::string expected;
};

const NameCase kNameCases[] = {
    {0, false, kAccessKey, "Disk"},
    {0, true, kAccessKey, "Disk"},
    // Bytes as "%x": the 0x01 and 0x0f bytes of the digest lose their zero.
    {1, false, kAccessKey, "317e57264a966286e99d1ff05dedab-Disk"},
    {1, true, "key15", "5fada4bdf193299bac29c156b8e-Disk"},
    {2, false, kAccessKey, kUS + "/Disk"},
    {2, true, kAccessKey, kEU + "/Disk"},
    {3, false, kAccessKey, "nxov2-us-Disk"},
    {3, true, "", "nxov2-eu-Disk"},
};

TEST(OnlineDiskNamesTest, BucketNameForType) {
  for (const NameCase& c : kNameCases) {
    CStr name = GetBucketNameForType("Disk", c.accessKey.c_str(), c.type, c.european);
    EXPECT_EQ(std::string(name), c.expected) << "type " << c.type << " european " << c.european;
    // Every built name is recognised as its own format and shows the disk's name.
    int accountType = c.type == 3 ? 2 : 0;
    EXPECT_EQ(GetOnlineDiskTypeFromBucketName(name, c.accessKey.c_str(), accountType), c.type) << c.expected;
    EXPECT_EQ(std::string(GetDisplayNameFromBucketName(name, c.accessKey.c_str(), accountType)), "Disk")
        << c.expected;
  }
}

TEST(OnlineDiskNamesTest, BucketNameForUnknownTypeThrowsAssert) {
  for (int type : {-1, 4, 100}) {
    try {
      GetBucketNameForType("Disk", "key", type, false);
      ADD_FAILURE() << "type " << type << " gave a name";
    } catch (const OVException& e) {
      EXPECT_EQ(e.GetCode(), 89);
      EXPECT_STREQ(e.GetCodeString(), "xAssertFailed");
    }
  }
}


TEST(FoundBucketInfoTest, XMLForm) {
  FoundBucketInfo info;
  info.type = 2;
  info.accountType = 1;
  info.displayName = "Tom's <Photos> & \"more\"";
  info.fileName = (kUS + "/Tom's").c_str();
  info.accessKey = "AK";
  info.secretKey = "S/K+";
  info.password = "pw'1";
  info.access = 3;
  info.accountNickname = "Work";
  info.disabledFeatures = 12;
  info.kestrumServer = "s7.helper.example";
  info.bucketID = 99;
  info.backupVaultActionRequired = 5;
  info.legacyDecryptionKeys.Add("old");

  CStr xml;
  info.SerializeToXML(xml);
  EXPECT_EQ(std::string(xml),
            "<foundBucketInfo type='2' accountType='1' displayName='Tom&apos;s &lt;Photos> &amp; &quot;more&quot;'"
            " fileName='" + kUS + "/Tom&apos;s' accessKey='AK' secretKey='S/K+' password='pw&apos;1' access='3'"
            " accountNickname='Work' disabledFeatures='12' kestrumServer='s7.helper.example' />");

  // A list of them, as the channel carries it, is well-formed XML.
  std::string list = "<bucketList>" + std::string(xml) + std::string(xml) + "</bucketList>";
  if (testenv::HaveTool("xmllint")) {
    testenv::TempDir dir;
    testenv::WriteWholeFile(dir.file("list.xml"), list);
    testenv::CommandResult r = testenv::RunCommand("xmllint --noout " + testenv::ShellQuote(dir.file("list.xml")) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
  } else {
    ADD_FAILURE() << "xmllint is not installed";
  }

  TXMLDocument doc;
  ASSERT_EQ(doc.Parse(list.c_str(), true), 1) << doc.GetErrorString();
  FoundBucketInfo back;
  back.ParseFromXML(doc.GetRoot()->children.GetHead());
  CStr again;
  back.SerializeToXML(again);
  EXPECT_EQ(std::string(again), std::string(xml));
  EXPECT_STREQ(back.displayName, "Tom's <Photos> & \"more\"");
  // Not part of the form: they keep their defaults.
  EXPECT_EQ(back.bucketID, 0);
  EXPECT_EQ(back.backupVaultActionRequired, 0);
  EXPECT_EQ(back.legacyDecryptionKeys.GetCount(), 0);
}

// Whether the account's disks carry their account's nickname: an empty key
// is passed over only before the first key is known.
TEST(FoundBucketInfoTest, SeveralAccountsAreTwoDifferentKeysAfterTheFirstKnownOne) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    bool several;
  };
  const Case kCases[] = {
      {"one account", {"keyA", "keyA"}, false},
      {"an empty key after the first one", {"keyA", "keyA", ""}, true},
      {"empty keys before the first one", {"", "", "keyA", "keyA"}, false},
      {"two keys", {"", "keyA", "keyB"}, true},
      {"only empty keys", {"", ""}, false},
      {"no disk", {}, false},
      {"keys differ in case", {"keyA", "KEYA"}, true},
  };
  for (const Case& c : kCases) {
    std::vector<CStr> keys;
    for (const char* key : c.keys) keys.emplace_back(key);
    EXPECT_EQ(FoundBucketsSpanSeveralAccounts(keys), c.several) << c.name;
  }
}

TEST(FoundBucketInfoTest, MissingAttributesReadAsZeroAndEmpty) {
  TXMLDocument doc;
  ASSERT_EQ(doc.Parse("<anyName ACCESSKEY='AK' Type='3' access='x'/>", true), 1);
  FoundBucketInfo info;
  info.displayName = "before";
  info.ParseFromXML(doc.GetRoot());
  EXPECT_EQ(info.type, 3);
  EXPECT_STREQ(info.accessKey, "AK");
  EXPECT_EQ(info.access, 0);
  EXPECT_EQ(info.accountType, 0);
  EXPECT_STREQ(info.displayName, "");
  EXPECT_STREQ(info.kestrumServer, "");
}

}  // namespace
