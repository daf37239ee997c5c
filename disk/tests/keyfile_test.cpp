// The key file of a 2.0 online disk: its text (AdvKeyFile), and setting,
// changing and removing the disk password on a real bucket (KeyFileManager),
// with "0.key" decrypted by the openssl tool and parsed by Python.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/crypto/AdvKeyFile.h"
#include "disk/crypto/KeyFileManager.h"
#include "disk/crypto/KeyManager.h"
#include "disk/tests/support/CryptoTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/TestData.h"

using crypttest::MetadataHeader;
using crypttest::OpensslObjectCipher;
using crypttest::StorageKind;
using crypttest::TestDisk;
using crypttest::ToStd;
using testdata::PatternBytes;
using testenv::ErrorDetails;
using testenv::ExpectFailure;

namespace {

// Copies the keys in order, so that one comparison covers count, order and content.
std::vector<std::string> Keys(const TamberStringArray& array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetCount(); ++i) out.push_back(ToStd(*array.GetAt(i)));
  return out;
}

// Python's reading of a key file text: one line per field, the decryption
// keys in hex (after Base64 decoding of the "BASE64:" ones).
std::string PythonReadsKeyFile(const std::string& text) {
  // An independent reader, so that a mistake shared by the writer and the parser of AdvKeyFile
  // still shows. validate=True makes Python fail on characters outside the Base64 alphabet instead
  // of skipping them, and t[7:] cuts off the seven characters of "BASE64:".
  const std::string script =
      "import base64, sys, xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(open(sys.argv[1], 'rb').read())\n"
      "assert root.tag == 'keyfile', root.tag\n"
      "print('encryptnewfiles=' + root.findtext('encryptnewfiles'))\n"
      "print('encryptfilenames=' + root.findtext('encryptfilenames'))\n"
      "key = root.findtext('encryptionkey') or ''\n"
      "print('encryptionkey=' + key)\n"
      "print('encryptionkeybytes=%d' % len(base64.b64decode(key, validate=True)) if key else 'encryptionkeybytes=0')\n"
      "for v in root.find('decryptionkeys'):\n"
      "    t = v.text or ''\n"
      "    b = base64.b64decode(t[7:], validate=True) if t.startswith('BASE64:') else t.encode('utf-8')\n"
      "    print('key=' + b.hex())\n";
  // The expected texts end their last line with a newline too, so one is added to the script's
  // output here.
  return crypttest::PythonOverFile(script, text) + "\n";
}

// Hex keeps keys with line feeds, 0 bytes or broken UTF-8 on one comparable line: "hi" becomes
// "key=6869". The form has to match what bytes.hex() prints in the script.
std::string HexLine(const std::string& key) { return "key=" + crypttest::Hex(key) + "\n"; }

// ---- The key file's text ------------------------------------------------------------------

// The disk's key file and the foundation's ECC keys are classes of their
// own, so one program (the service) holds both: the account service's keys
// sign, the key file carries the disk's keys.
TEST(AdvKeyFile, LivesBesideTheAccountKeysInOneProgram) {
  ECCKeyManager accountKeys;
  accountKeys.AddPrivateKey("C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744");
  // CreateNewKeyFile hands over ownership of the object, hence the unique_ptr.
  std::unique_ptr<AdvKeyFile> file(CreateNewKeyFile("account secret", nullptr, true));
  const CStr text = file->SerializeToXML();
  const CStr signature = accountKeys.Sign(static_cast<const char*>(text), text.Len(), nullptr);
  // The signature is made and checked over exactly the serialized text, which the second
  // AdvKeyFile then parses, so both classes work on the same bytes.
  EXPECT_TRUE(accountKeys.VerifyWithAnyKey(static_cast<const char*>(text), text.Len(), signature));
  AdvKeyFile read;
  read.ParseFromXML(text);
  EXPECT_EQ(ToStd(read.encryptionKey), ToStd(file->encryptionKey));
  EXPECT_TRUE(read.encryptFilenames);
  EXPECT_EQ(Keys(read.decryptionKeys), std::vector<std::string>{"account secret"});
}

TEST(AdvKeyFile, TextHasTheStoredLayout) {
  // An object left untouched shows the defaults: new files encrypted, names not, no keys. The two
  // key elements are written even when they are empty.
  AdvKeyFile file;
  EXPECT_EQ(
      "<keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames><encryptionkey>"
      "</encryptionkey><decryptionkeys></decryptionkeys></keyfile>",
      ToStd(file.SerializeToXML()));
  // Both flags are turned round from their defaults, and three keys are added of which two come
  // out. "&" and "<" are escaped, while the Base64 characters "+/=" go through as they are.
  file.encryptNewFiles = false;
  file.encryptFilenames = true;
  file.encryptionKey = "AbC+/=";
  file.decryptionKeys.Add("one");
  file.decryptionKeys.Add("");  // empty keys are not written
  file.decryptionKeys.Add("a&b<c");
  EXPECT_EQ(
      "<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>1</encryptfilenames><encryptionkey>AbC+/="
      "</encryptionkey><decryptionkeys><value>one</value><value>a&amp;b&lt;c</value></decryptionkeys></keyfile>",
      ToStd(file.SerializeToXML()));
}

TEST(AdvKeyFile, EveryKeyReadsBackAsTheSameBytes) {
  struct Case {
    const char* name;
    std::string key;
    bool base64;  // written in the "BASE64:" form
  };
  // XML cannot carry some bytes and changes others: a parser turns carriage return plus line feed
  // into a line feed alone, and 0x01 is not allowed at all. Such keys have to be encoded or they
  // would come back different. A key that itself starts with "BASE64:" is encoded once more, since
  // the reader would otherwise decode "BASE64:aGVsbG8=" to "hello".
  const Case kCases[] = {
      {"text", "legacy key 1", false},
      {"XML characters", "<k&y \"q\" 'a'>", false},
      {"UTF-8", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", false},
      {"not UTF-8", "caf\xe9 \xff\xfe", true},
      {"carriage return and line feed", "line1\r\nline2", true},
      {"tab and other control bytes", "a\tb\x01", true},
      {"a 0 byte", std::string("ab\0cd", 5), true},
      {"looks like the encoded form", "BASE64:aGVsbG8=", true},
      {"leading and trailing blanks", "  spaced  ", false},
  };
  AdvKeyFile written;
  std::string expectedPython;
  for (const Case& c : kCases) {
    CStr key;
    // Appended with an explicit length, because reading it as a C string would cut "ab\0cd" after
    // two bytes.
    key.AppendBytes(c.key.data(), static_cast<int>(c.key.size()));
    written.decryptionKeys.Add(key);
    expectedPython += HexLine(c.key);
  }
  const std::string text = ToStd(written.SerializeToXML());
  for (const Case& c : kCases) {
    // The check goes one way only. A key such as "<k&y" is not encoded, yet it is missing in this
    // raw form as well because its characters are escaped, so finding nothing proves no encoding.
    const bool plainInText = text.find("<value>" + c.key + "</value>") != std::string::npos;
    if (c.base64) {
      EXPECT_FALSE(plainInText) << c.name;
    }
  }
  AdvKeyFile read;
  read.ParseFromXML(text.c_str());
  // Asserted before the loop, which would otherwise ask for keys that did not come back.
  ASSERT_EQ(static_cast<int>(std::size(kCases)), read.decryptionKeys.GetCount()) << text;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(kCases[i].key, ToStd(*read.decryptionKeys.GetAt(static_cast<int>(i)))) << kCases[i].name;
  }
  // An outside reader sees the same keys.
  EXPECT_EQ("encryptnewfiles=1\nencryptfilenames=0\nencryptionkey=\nencryptionkeybytes=0\n" + expectedPython,
            PythonReadsKeyFile(text));
}

TEST(AdvKeyFile, ReadingFollowsTheElementsThatArePresent) {
  struct Case {
    const char* name;
    const char* text;
    bool encryptNewFiles;
    bool encryptFilenames;
    const char* encryptionKey;
    std::vector<std::string> keys;
  };
  // Flags are compared as numbers: "01" turns one on, and "2" turns even encryptnewfiles off
  // although its default is on. An empty element differs from a 0 in that it leaves the default
  // alone. In the last row "aGk=" is Base64 for "hi", decoded only behind the marker in capitals.
  const Case kCases[] = {
      {"everything", "<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>1</encryptfilenames>"
                     "<encryptionkey>K</encryptionkey><decryptionkeys><value>a</value><value>b</value>"
                     "</decryptionkeys></keyfile>",
       false, true, "K", {"a", "b"}},
      {"missing elements keep the defaults", "<keyfile/>", true, false, "", {}},
      {"empty flags keep the defaults", "<keyfile><encryptnewfiles></encryptnewfiles><encryptfilenames/></keyfile>",
       true, false, "", {}},
      {"2 is not 1", "<keyfile><encryptnewfiles>2</encryptnewfiles><encryptfilenames>2</encryptfilenames></keyfile>",
       false, false, "", {}},
      {"a decimal 1 in another spelling", "<keyfile><encryptfilenames>01</encryptfilenames></keyfile>", true, true,
       "", {}},
      {"names in any case", "<KeyFile><EncryptFileNames>1</EncryptFileNames><EncryptionKey>Q</EncryptionKey>"
                            "<DecryptionKeys><Value>x</Value></DecryptionKeys></KeyFile>",
       true, true, "Q", {"x"}},
      {"child names are not looked at, empty children skipped",
       "<keyfile><decryptionkeys><k>one</k><value></value><other>two</other></decryptionkeys></keyfile>", true, false,
       "", {"one", "two"}},
      {"the Base64 marker is case-sensitive",
       "<keyfile><decryptionkeys><value>BASE64:aGk=</value><value>base64:aGk=</value></decryptionkeys></keyfile>",
       true, false, "", {"hi", "base64:aGk="}},
  };
  for (const Case& c : kCases) {
    // A new object for each row, so that elements missing from the text show the defaults and not
    // values left by the row before.
    AdvKeyFile file;
    file.ParseFromXML(c.text);
    EXPECT_EQ(c.encryptNewFiles, file.encryptNewFiles) << c.name;
    EXPECT_EQ(c.encryptFilenames, file.encryptFilenames) << c.name;
    EXPECT_EQ(c.encryptionKey, ToStd(file.encryptionKey)) << c.name;
    EXPECT_EQ(c.keys, Keys(file.decryptionKeys)) << c.name;
  }
}

TEST(AdvKeyFile, TextThatIsNotXMLIsRefused) {
  // Nothing at all, plain words, a closing tag that does not match its opening one, and the first
  // two bytes of a three-byte UTF-8 byte order mark.
  for (const char* text : {"", "not xml", "<keyfile><encryptionkey>K</keyfile>", "\xef\xbb"}) {
    AdvKeyFile file;
    OVException e = ExpectFailure([&] { file.ParseFromXML(text); });
    EXPECT_EQ(xXMLParseFailed, e.GetCode()) << text;
    // rfind with position 0 tests the beginning only; the rest of the message is left open.
    EXPECT_EQ(0u, ErrorDetails(e).rfind("Invalid key file: ", 0)) << ErrorDetails(e);
  }
}

TEST(AdvKeyFile, NewKeyFilesHaveARandomDataKeyAndTheAccountKeyFirst) {
  const CStr first = AdvKeyFile::GenerateEncryptionKey();
  const CStr second = AdvKeyFile::GenerateEncryptionKey();
  // Base64 writes 4 characters for each 3 bytes begun, so 32 bytes give 11 groups and 44
  // characters. The Python check below confirms the 32 bytes.
  EXPECT_EQ(44, first.Len());
  EXPECT_NE(ToStd(first), ToStd(second));
  TamberStringArray legacy(50, 25);
  legacy.Add("legacy-1");
  legacy.Add("legacy-2");
  std::unique_ptr<AdvKeyFile> file(CreateNewKeyFile("account secret", &legacy, true));
  EXPECT_TRUE(file->encryptNewFiles);
  EXPECT_TRUE(file->encryptFilenames);
  EXPECT_EQ((std::vector<std::string>{"account secret", "legacy-1", "legacy-2"}), Keys(file->decryptionKeys));
  EXPECT_TRUE(file->HasDecryptionKey("legacy-2"));
  // "legacy" is the beginning of two stored keys but equals neither: a key has to match whole.
  EXPECT_FALSE(file->HasDecryptionKey("legacy"));
  const std::string python = PythonReadsKeyFile(ToStd(file->SerializeToXML()));
  EXPECT_NE(std::string::npos, python.find("encryptionkeybytes=32\n")) << python;
  // Without a legacy list the account key is still there, as the only decryption key.
  std::unique_ptr<AdvKeyFile> bare(CreateNewKeyFile("account secret", nullptr, false));
  EXPECT_EQ((std::vector<std::string>{"account secret"}), Keys(bare->decryptionKeys));
}

// ---- On a real bucket -----------------------------------------------------------------------

class KeyFileStoreTest : public ::testing::TestWithParam<StorageKind> {
 protected:
  static constexpr const char* kAccountKey = "the account's secret key";

  // Runs before each test with one of the storage kinds listed at the end of the file. A failed
  // ASSERT here keeps the test body from running, so the tests can use disk_ without checking it.
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    disk_ = std::make_unique<TestDisk>(env, GetParam());
    ASSERT_TRUE(disk_->ok()) << disk_->error();
  }

  // The disk's key file manager over keys (the disk's own by default).
  KeyFileManager Manager(KeyManager* keys = nullptr) {
    // Each call builds a new manager that usually lives for one statement. What carries over from
    // one call to the next is the KeyManager passed in and "0.key" on the disk, so a call with an
    // empty KeyManager behaves like another program opening the disk.
    return KeyFileManager(keys != nullptr ? keys : &keys_, kAccountKey, &operations_, disk_->storage(),
                          disk_->prefix());
  }

  // "0.key" as openssl decrypts it with password (the stored bytes when it
  // carries no crypt header); the crypt type it carries goes to outType.
  std::string KeyFileText(const std::string& password, std::string* outType = nullptr) {
    const CStr headers = disk_->Headers("0.key");
    const std::string type = MetadataHeader(headers, disk_->prefix(), "crypt");
    const std::string salt = MetadataHeader(headers, disk_->prefix(), "crypt-salt");
    if (outType != nullptr) *outType = type;
    const std::string stored = disk_->RawBytes("0.key");
    // Without a crypt header the stored bytes are the text itself, and the password is not used.
    if (type == "(absent)") return stored;
    EXPECT_EQ(0u, type.rfind("aes_salted_", 0)) << type;
    // 11 is the length of "aes_salted_"; the rest of the type is checked against the password.
    // These checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ("be", crypttest::PythonKeyHashOrder(type.substr(11), password)) << "the password keys the hash";
    return OpensslObjectCipher("aes-256-ctr", password, salt, stored);
  }

  KeyManager keys_;
  ActiveOperationList operations_;
  // Declared last and so destroyed first, while the keys and the operation list still exist.
  std::unique_ptr<TestDisk> disk_;
};

TEST_P(KeyFileStoreTest, SettingAPasswordOnAnEmptyDiskWritesAnEncryptedKeyFile) {
  TamberStringArray legacy(50, 25);
  legacy.Add("legacy-1");
  // An old password is given although the disk has no key file; with nothing to check it against,
  // the call goes through. The second argument is the new password and the third asks for
  // encrypted names.
  Manager().SetBucketPassword("pw one", "pw one", true, &legacy);
  EXPECT_EQ(0, operations_.GetCount()) << "key-file transfers leave the running operations";

  const std::string text = KeyFileText("pw one");
  const std::string python = PythonReadsKeyFile(text);
  // The data key is random, so the expected text is built from what the key manager holds after
  // the call. This also proves that memory and stored file agree.
  const std::string dataKey = ToStd(keys_.GetDataKey());
  ASSERT_EQ(44u, dataKey.size());
  EXPECT_EQ("encryptnewfiles=1\nencryptfilenames=1\nencryptionkey=" + dataKey + "\nencryptionkeybytes=32\n" +
                HexLine(kAccountKey) + HexLine("legacy-1"),
            python);
  // The key manager holds what the file says, names keyed by the data key.
  EXPECT_TRUE(keys_.GetEncryptFilenames());
  // Asserted before the reads by index: the account key stands at 0 and the data key at 1.
  ASSERT_EQ(4, keys_.GetKeyCount());
  EXPECT_EQ(kAccountKey, ToStd(keys_.GetKeyAt(0)));
  EXPECT_EQ(dataKey, ToStd(keys_.GetKeyAt(1)));
  unsigned char nameKey[KeyManager::kFilenameKeyLength];
  // Has to be an ASSERT: if no name key were given, the buffer would be compared without having
  // been filled.
  ASSERT_TRUE(keys_.GetFilenameKey(nameKey));
  EXPECT_EQ(crypttest::OpensslDerivedKey("aes-256-ctr", dataKey), crypttest::UpperHex(nameKey, sizeof nameKey));
}

TEST_P(KeyFileStoreTest, NamesAreEncryptedOnlyWhenAskedOnADiskThatHoldsNoNameYet) {
  struct Case {
    const char* name;
    bool checkRoot;
    std::vector<const char*> objects;  // on the disk before the password is set
    bool encryptFilenames;
  };
  // "0.dir" only says that the root was listed. Once an object under "ROOT/" or "FILES/" exists,
  // names are already stored in plain, so the request for encrypted names is dropped without an
  // error and the password is still set.
  const Case kCases[] = {
      {"asked, fresh disk", true, {}, true},
      // A mount or a browser that looked at the empty root left its token:
      // still no name is stored.
      {"asked, root listed but empty", true, {"0.dir"}, true},
      {"asked, a folder stored", true, {"0.dir", "ROOT/0123456789abcdef0123456789abcdef/dir/Sync"}, false},
      {"asked, a file stored", true, {"0.dir", "FILES/abc/0"}, false},
      {"not asked", false, {}, false},
      {"not asked, root listed but empty", false, {"0.dir"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row may have stored. "0.key" has to go as well, or the next row would
    // meet an encrypted key file while passing null as the old password.
    for (const char* name : {"0.key", "0.dir", "ROOT/0123456789abcdef0123456789abcdef/dir/Sync", "FILES/abc/0"}) {
      disk_->storage()->DeleteFileW(name);
    }
    for (const char* name : c.objects) disk_->PutRaw(name, PatternBytes(16, 1));
    KeyManager keys;
    Manager(&keys).SetBucketPassword(nullptr, "pw", c.checkRoot, nullptr);
    EXPECT_EQ(c.encryptFilenames, keys.GetEncryptFilenames());
    // The flag is checked in the stored file too, since that is what a later opening of the disk
    // reads.
    const std::string python = PythonReadsKeyFile(KeyFileText("pw"));
    EXPECT_NE(std::string::npos,
              python.find(std::string("encryptfilenames=") + (c.encryptFilenames ? "1" : "0") + "\n"))
        << python;
  }
}

TEST_P(KeyFileStoreTest, ChangingThePasswordKeepsTheDataKeyAndOldObjectsReadable) {
  Manager().SetBucketPassword(nullptr, "first", false, nullptr);
  const CStr dataKey = keys_.GetDataKey();
  const std::string plain = PatternBytes(20000, 4);
  crypttest::UploadThroughStream(*disk_, "files/one.bin", plain, keys_, operations_);

  // The key file is written anew under the second password, but the data key inside stays the
  // same. Objects are encrypted with the data key, so "one.bin", uploaded before the change, needs
  // no new upload.
  Manager().SetBucketPassword("first", "second", false, nullptr);
  EXPECT_EQ(ToStd(dataKey), ToStd(keys_.GetDataKey()));
  EXPECT_NE(std::string::npos, PythonReadsKeyFile(KeyFileText("second")).find("encryptionkey=" + ToStd(dataKey)));

  // A disk opened afterwards with the new password reads the old object.
  KeyManager reopened;
  // reopened starts without keys, so the data key that reads the old object must have come out of
  // "0.key".
  Manager(&reopened).SetupKeyManager("second");
  EXPECT_EQ(plain, crypttest::ReadThroughStream(*disk_, "files/one.bin", reopened, operations_));

  // The old password no longer opens it, and a wrong one changes nothing.
  const std::string before = disk_->RawBytes("0.key");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* location;
  };
  // Shared by both failing calls and checked at the end: neither may leave a key in it.
  KeyManager stranger;
  const Case kCases[] = {
      {"opening with the old password", [&] { Manager(&stranger).SetupKeyManager("first"); },
       "KeyFileManager::SetupKeyManager"},
      {"changing with a wrong password", [&] { Manager(&stranger).SetBucketPassword("wrong", "third", false, nullptr); },
       "KeyFileManager::SetBucketPassword"},
  };
  for (const Case& c : kCases) {
    OVException e = ExpectFailure(c.call);
    EXPECT_EQ(xIncorrectBucketPassword, e.GetCode()) << c.name;
    EXPECT_EQ("The online disk password is incorrect", ErrorDetails(e)) << c.name;
    EXPECT_EQ("KeyFileManager::ReadKeyFile", ToStd(e.GetFirstFrame().function)) << c.name;
    bool passedCaller = false;
    // Follows the stack frames from the one where the error arose. The first must be ReadKeyFile,
    // and the public method that was called has to appear somewhere along the chain.
    for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next) {
      if (ToStd(f->function) == c.location) passedCaller = true;
    }
    EXPECT_TRUE(passedCaller) << c.name;
  }
  EXPECT_EQ(before, disk_->RawBytes("0.key"));
  EXPECT_EQ(0, stranger.GetKeyCount());
}

TEST_P(KeyFileStoreTest, RemovingThePasswordStoresThePlainKeyFileWithoutTheAccountKey) {
  Manager().SetBucketPassword(nullptr, "pw", false, nullptr);
  const std::string oldDataKey = ToStd(keys_.GetDataKey());
  const std::string plain = PatternBytes(3000, 8);
  crypttest::UploadThroughStream(*disk_, "before.bin", plain, keys_, operations_);

  // An empty new password removes the protection. Null means something else: it keeps the password
  // the disk has, as the test on legacy keys below shows.
  Manager().SetBucketPassword("pw", "", false, nullptr);
  std::string type;
  const std::string text = KeyFileText("", &type);
  EXPECT_EQ("(absent)", type) << "stored in plain";
  EXPECT_EQ(std::string::npos, text.find(kAccountKey)) << text;
  // encryptnewfiles drops to 0, but the old data key stays in the file, because without it
  // "before.bin" could no longer be read. The expected text has no "key=" line, as the account key
  // was the only decryption key and must not be stored in plain.
  EXPECT_EQ("encryptnewfiles=0\nencryptfilenames=0\nencryptionkey=" + oldDataKey + "\nencryptionkeybytes=32\n",
            PythonReadsKeyFile(text));

  // New data goes up in plain; data written under the old key still reads.
  KeyManager reopened;
  Manager(&reopened).SetupKeyManager("");
  // The file still carries the old key, but as new files are not to be encrypted it is not offered
  // as the data key. The account key is known all the same: it comes from the manager, not from
  // the file.
  EXPECT_EQ("", ToStd(reopened.GetDataKey()));
  EXPECT_EQ(kAccountKey, ToStd(reopened.GetAccountKey()));
  crypttest::UploadThroughStream(*disk_, "after.bin", "new and plain", reopened, operations_);
  EXPECT_EQ("(absent)", MetadataHeader(disk_->Headers("after.bin"), disk_->prefix(), "crypt"));
  EXPECT_EQ("new and plain", disk_->RawBytes("after.bin"));
  EXPECT_EQ(plain, crypttest::ReadThroughStream(*disk_, "before.bin", reopened, operations_));
}

TEST_P(KeyFileStoreTest, AddingLegacyKeysWithoutANewPasswordKeepsTheKeyFileEncrypted) {
  Manager().SetBucketPassword(nullptr, "pw", false, nullptr);
  const std::string dataKey = ToStd(keys_.GetDataKey());
  TamberStringArray legacy(50, 25);
  legacy.Add("legacy-2");
  legacy.Add(kAccountKey);  // already there: not added twice
  // Null as the new password: the key file is rewritten with the added key and must still open
  // with "pw", which the next lines check.
  Manager().SetBucketPassword("pw", nullptr, false, &legacy);
  std::string type;
  const std::string python = PythonReadsKeyFile(KeyFileText("pw", &type));
  EXPECT_EQ(0u, type.rfind("aes_salted_", 0)) << type;
  // The keys in the file end up as the account key and then "legacy-2", with the flags and the
  // data key as before.
  EXPECT_EQ("encryptnewfiles=1\nencryptfilenames=0\nencryptionkey=" + dataKey + "\nencryptionkeybytes=32\n" +
                HexLine(kAccountKey) + HexLine("legacy-2"),
            python);
  EXPECT_EQ(dataKey, ToStd(keys_.GetDataKey()));
}

TEST_P(KeyFileStoreTest, ADiskWithAPasswordButNoKeyFileOpensOnlyWhileItHoldsNothing) {
  struct Case {
    const char* name;
    const char* password;
    std::vector<std::string> objects;
    int code;  // 0: opens, keys as they were
  };
  // A password without a key file is an error only when objects other than "0.dir" exist, since
  // those may need keys that are gone. Without a password the same objects are accepted, and the
  // disk opens.
  const Case kCases[] = {
      {"password, empty disk", "pw", {}, 0},
      {"password, only the root token", "pw", {"0.dir"}, 0},
      {"password, objects stored", "pw", {"0.dir", "FILES/abc/0"}, xKeyNotFound},
      {"no password, objects stored", "", {"0.dir", "FILES/abc/0"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // "0.key" needs no clearing, because no row stores it and opening a disk does not create it.
    for (const char* name : {"0.dir", "FILES/abc/0"}) disk_->storage()->DeleteFileW(name);
    for (const std::string& name : c.objects) disk_->PutRaw(name, "x");
    KeyManager keys;
    // Recognisable keys set beforehand: finding "kept data" at the end shows that neither a
    // successful nor a refused opening replaced them.
    keys.SetKeys("kept account", "kept data", nullptr, false, nullptr);
    if (c.code == 0) {
      Manager(&keys).SetupKeyManager(c.password);
    } else {
      OVException e = ExpectFailure([&] { Manager(&keys).SetupKeyManager(c.password); });
      EXPECT_EQ(c.code, e.GetCode());
      EXPECT_NE(std::string::npos, ErrorDetails(e).find("\"0.key\" is missing")) << ErrorDetails(e);
    }
    EXPECT_EQ("kept data", ToStd(keys.GetDataKey()));
  }
}

TEST_P(KeyFileStoreTest, AKeyFileThatIsNotXMLFailsToOpen) {
  // Stored without a crypt header, so the bytes go to the XML parser as they are and the failure
  // is a parse error, not a wrong password.
  disk_->PutRaw("0.key", "garbage, not a key file");
  OVException e = ExpectFailure([&] { Manager().SetupKeyManager(""); });
  EXPECT_EQ(xXMLParseFailed, e.GetCode());
  EXPECT_EQ(0u, ErrorDetails(e).rfind("Invalid key file: ", 0)) << ErrorDetails(e);
  EXPECT_EQ(0, keys_.GetKeyCount());
}

// A key file is read into memory whole: one longer than any key file can
// sensibly be is refused as it arrives, and installs nothing. One of exactly
// the longest length still opens.
TEST_P(KeyFileStoreTest, AKeyFileLongerThanAnyKeyFileIsRefused) {
  // An empty password writes the key file in plain, so its text can be read back raw, made longer
  // and stored again.
  Manager().SetBucketPassword(nullptr, "", false, nullptr);
  const std::string text = disk_->RawBytes("0.key");
  // Also guards the subtraction below: both sizes are unsigned there, and a longer text would wrap
  // round to a huge count of line feeds.
  ASSERT_LT(text.size(), static_cast<size_t>(KeyFileManager::kMaxKeyFileLength));
  // Blank lines after the root element: the same key file, longer.
  const std::string longest = text + std::string(KeyFileManager::kMaxKeyFileLength - text.size(), '\n');
  disk_->PutRaw("0.key", longest);
  KeyManager opened;
  Manager(&opened).SetupKeyManager("");
  EXPECT_GT(opened.GetKeyCount(), 0);

  // One byte over the limit, and 8 MiB, far beyond it. The padding is reckoned from the text's own
  // size, so the stored object has exactly this length.
  for (const size_t length : {longest.size() + 1, size_t{8} << 20}) {
    disk_->PutRaw("0.key", text + std::string(length - text.size(), '\n'));
    KeyManager refused;
    OVException e = ExpectFailure([&] { Manager(&refused).SetupKeyManager(""); });
    // FindCode gives null when the code is not found. Its result is checked instead of GetCode, so
    // the test does not depend on xFileTooLarge being the outermost error.
    EXPECT_NE(nullptr, e.FindCode(xFileTooLarge)) << length << ": " << ToStd(e.GetChainText());
    EXPECT_EQ(0, refused.GetKeyCount()) << length;
  }
}

// Runs each test of the fixture once per storage kind, so the key file has to behave the same on
// both.
INSTANTIATE_TEST_SUITE_P(BothServices, KeyFileStoreTest, ::testing::Values(StorageKind::kS3, StorageKind::kNimbox),
                         [](const ::testing::TestParamInfo<StorageKind>& info) {
                           // Becomes the ending of the test's name, for which GoogleTest accepts
                           // only letters, digits and underscores, and no two may be equal.
                           return std::string(crypttest::StorageKindName(info.param));
                         });

}  // namespace
