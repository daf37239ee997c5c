// The key file of a 2.0 online disk ("0.key") as the disk reads it after
// decrypting it: AdvKeyFile's reader, and its writer over what was read.
//
// Input: the key file text. Checked beyond the sanitizers: only "Invalid key
// file" failures are thrown; what is read, written again and read back gives
// the same flags and the same non-empty decryption keys byte for byte (keys
// that XML cannot carry go through the "BASE64:" form), and the data key
// when it holds no carriage return (the XML writer folds line ends).
#include <string>
#include <vector>

#include "disk/crypto/AdvKeyFile.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

std::vector<std::string> NonEmptyKeys(const AdvKeyFile& file) {
  std::vector<std::string> keys;
  for (int i = 0; i < file.decryptionKeys.GetCount(); ++i) {
    const CStr* key = file.decryptionKeys.GetAt(i);
    if (key != nullptr && key->NotEmpty()) keys.emplace_back(static_cast<const char*>(*key), key->Len());
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AdvKeyFile file;
  try {
    file.ParseFromXML(text.c_str());
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xXMLParseFailed, "the key file failed with %d", e.GetCode());
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetErrorDetails()));
    return 0;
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
  return 0;
}
