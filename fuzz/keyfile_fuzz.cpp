// The key file of a 2.0 online disk ("0.key"): as the disk reads it from the
// store (KeyFileManager::ReadKeyFile over whatever the store answers: the
// crypt headers, the cipher and the password's key lookup, the bound on its
// length, AdvKeyFile's reader) and installs its keys (InstallKeys); and, as
// before, the decrypted text through AdvKeyFile's reader and writer.
//
// Input: selector byte, then
//  - bit 1 clear (the store): the store's answers to the read of "0.key",
//    one per part (fuzz/support/ScriptedNetwork.h); bit 0 set opens the disk
//    with the password "fuzz password" (the seeds' encrypted objects are
//    made under it), else without one.
//  - bit 1 set (the text): the key file text as read after decryption.
// Checked beyond the sanitizers: a key file that reads installs keys that
// match it (data key, name flag, every decryption key found by its hash,
// names encrypted only with a name key); in text mode only "Invalid key
// file" failures are thrown, and what is read, written again and read back
// gives the same flags and the same non-empty decryption keys byte for byte
// (keys that XML cannot carry go through the "BASE64:" form), and the data
// key when it holds no carriage return (the XML writer folds line ends).
#include <memory>
#include <string>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/crypto/AdvKeyFile.h"
#include "disk/crypto/KeyFileManager.h"
#include "disk/crypto/KeyManager.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/S3Request.h"

namespace {

constexpr const char* kAccountKey = "fuzz account secret";
constexpr const char* kPassword = "fuzz password";

std::vector<std::string> NonEmptyKeys(const AdvKeyFile& file) {
  std::vector<std::string> keys;
  for (int i = 0; i < file.decryptionKeys.GetCount(); ++i) {
    const CStr* key = file.decryptionKeys.GetAt(i);
    if (key != nullptr && key->NotEmpty()) keys.emplace_back(static_cast<const char*>(*key), key->Len());
  }
  return keys;
}

void TextRoundTrip(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AdvKeyFile file;
  try {
    file.ParseFromXML(text.c_str());
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xXMLParseFailed, "the key file failed with %d", e.GetCode());
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetErrorDetails()));
    return;
  }
  const CStr written = file.SerializeToXML();
  AdvKeyFile again;
  try {
    again.ParseFromXML(written);
  } catch (OVException& e) {
    fuzz::Fail("the written key file does not read: %s\n%s", static_cast<const char*>(e.GetErrorDetails()),
               static_cast<const char*>(written));
  }
  FUZZ_CHECK(again.encryptNewFiles == file.encryptNewFiles && again.encryptFilenames == file.encryptFilenames,
             "the flags changed on the way through the writer");
  FUZZ_CHECK(NonEmptyKeys(again) == NonEmptyKeys(file), "the decryption keys changed on the way through the writer");
  if (file.encryptionKey.Find('\r') < 0)
    FUZZ_CHECK(again.encryptionKey.EqualsCStr(file.encryptionKey), "the data key changed on the way through the writer");
}

// The key the manager finds for a hash made from key: key itself (keys that
// are equal hash the same, and a collision of MD5 is not what this finds).
void CheckFoundByHash(KeyManager& keys, const CStr& key) {
  const CStr hash = keys.GetKeyHash(0x5eed1234u, key, false);
  CStr found;
  try {
    found = keys.GetKeyFromKeyHash(hash);
  } catch (OVException& e) {
    fuzz::Fail("an installed key is not found by its hash: %s", static_cast<const char*>(e.GetChainText()));
  }
  FUZZ_CHECK(found.EqualsCStr(key), "the hash of one installed key finds another");
}

void ReadFromTheStore(const uint8_t* data, size_t size, bool withPassword) {
  fuzz::ScriptAnswers(fuzz::Parts(data, size, true).All());
  S3Request request;
  request.SetKeys("AKIAFUZZ", "fuzz-secret");
  request.SetEndpointHost("127.0.0.1:9");
  request.SetBucket("disk", false);
  KeyManager keys;
  ActiveOperationList operations;
  KeyFileManager manager(&keys, kAccountKey, &operations, &request, "x-amz-meta-");
  std::unique_ptr<AdvKeyFile> file;
  try {
    file.reset(manager.ReadKeyFile(withPassword ? kPassword : ""));
  } catch (OVException& e) {
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
    return;
  }
  if (file == nullptr) return;
  const bool encryptNewFiles = file->encryptNewFiles;
  const CStr dataKey = file->encryptionKey;
  try {
    manager.InstallKeys(file.get());
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xAssertFailed && file->encryptFilenames && dataKey.IsEmpty(),
               "installing the keys failed: %s", static_cast<const char*>(e.GetChainText()));
    FUZZ_CHECK(keys.GetKeyCount() == 0 || keys.GetAccountKey().IsEmpty(), "a refused key file left keys behind");
    return;
  }
  FUZZ_CHECK(keys.GetAccountKey().Equals(kAccountKey), "the account key was replaced");
  FUZZ_CHECK(keys.GetDataKey().EqualsCStr(encryptNewFiles ? dataKey : CStr()),
             "new data would be encrypted %s", encryptNewFiles ? "under another key" : "though the file says not to");
  FUZZ_CHECK(keys.GetEncryptFilenames() == file->encryptFilenames, "the name flag changed on installing");
  unsigned char nameKey[KeyManager::kFilenameKeyLength];
  FUZZ_CHECK(keys.GetFilenameKey(nameKey) == file->encryptFilenames, "a name key without encrypted names");
  if (dataKey.Find('\0') < 0) CheckFoundByHash(keys, dataKey);
  for (int i = 0; i < file->decryptionKeys.GetCount(); ++i) {
    const CStr* key = file->decryptionKeys.GetAt(i);
    // A key is hashed as a C string: one with a NUL byte stands for its
    // first part, as every reader of the crypt header takes it.
    if (key != nullptr && key->Find('\0') < 0) CheckFoundByHash(keys, *key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 4);
  if ((selector & 2) != 0) {
    TextRoundTrip(data, size);
  } else {
    ReadFromTheStore(data, size, (selector & 1) != 0);
  }
  return 0;
}
