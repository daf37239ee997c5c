/*
 * Converts between a key file's XML text and the keys and flags held in memory, and builds the
 * content for a disk that has no key file yet. Parsing overwrites only what the text supplies and
 * appends decryption keys, so a new object's defaults stand for missing elements. Serializing
 * picks plain or Base64 form for each decryption key, and parsing undoes that choice by the
 * marker, so both sides must agree on when the marker is used.
 */
#include "disk/crypto/AdvKeyFile.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

constexpr int kDataKeyBytes = 32;
constexpr int kRandomAttempts = 100;

// Whether XML text would give the key back with other bytes, or the reader
// would take it for an encoded key: bytes that are not UTF-8, 0 bytes, line
// ends and other control characters (the writer folds CR LF into LF and
// replaces the rest), and a key that itself starts with the Base64 marker.
bool NeedsBase64Form(const CStr& key) {
  // A 0 byte inside the key makes strlen stop early: the four bytes 'a', 'b', 0, 'c' give 2
  // against a Len of 4.
  if (static_cast<int>(strlen(key)) != key.Len()) return true;
  if (!IsValidUTF8(key)) return true;
  if (key.StartsWith(AdvKeyFile::kBase64Prefix)) return true;
  for (int i = 0; i < key.Len(); ++i) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative and pass for control characters.
    if (static_cast<unsigned char>(key[i]) < 0x20) return true;
  }
  return false;
}

// A flag element: true only when its text reads as the decimal number 1;
// a missing or empty element keeps the current value.
void ReadFlag(const TXMLDocument& document, const char* path, bool& flag) {
  const TXMLElement* element = document.FindElementByPath(path);
  if (element == nullptr || element->text.IsEmpty()) return;
  // strtol stops at the first non-digit, so "1" and "1 " give true, while "0", "2" and "true" give
  // false.
  flag = strtol(element->GetText(), nullptr, 10) == 1;
}

}  // namespace

AdvKeyFile::AdvKeyFile() : encryptNewFiles(true), encryptFilenames(false), decryptionKeys(50, 25) {}

AdvKeyFile::~AdvKeyFile() = default;

CStr AdvKeyFile::GenerateEncryptionKey() {
  unsigned char bytes[kDataKeyBytes];
  for (int attempt = 0; attempt < kRandomAttempts; ++attempt) {
    if (RAND_priv_bytes(bytes, sizeof bytes) == 1) {
      CStr key = Base64EncodeToCStr(bytes, sizeof bytes, '=', '+', '/');
      // Wipes the raw key from the stack; unlike a plain memset, this call is not optimised away.
      OPENSSL_cleanse(bytes, sizeof bytes);
      return key;
    }
  }
  OV_THROW(xRandomKeyGenerationFailed, "Unable to generate a random encryption key");
}

void AdvKeyFile::ParseFromXML(const char* text) {
  TXMLDocument document;
  if (document.Parse(text, false) != 1) {
    OV_THROW_FORMAT(xXMLParseFailed, "Invalid key file: %s", document.GetErrorString());
  }
  // Fields are touched only after the parse has succeeded, so a text that is not XML leaves the
  // object as it was.
  ReadFlag(document, "keyfile\\encryptfilenames", encryptFilenames);
  ReadFlag(document, "keyfile\\encryptnewfiles", encryptNewFiles);
  const TXMLElement* key = document.FindElementByPath("keyfile\\encryptionkey");
  if (key != nullptr && !key->text.IsEmpty()) encryptionKey = key->GetText();
  TXMLElement* keys = document.FindElementByPath("keyfile\\decryptionkeys");
  if (keys == nullptr) return;
  // Child names are not checked: each child element with text counts as a key, in document order.
  for (TXMLElement* child = keys->children.GetFirst(); child != nullptr; child = keys->children.GetNext(child)) {
    const char* value = child->GetText();
    if (value[0] == 0) continue;
    if (strncmp(value, kBase64Prefix, strlen(kBase64Prefix)) == 0) {
      decryptionKeys.Add(Base64DecodeToCStr(value + strlen(kBase64Prefix)));
    } else {
      decryptionKeys.Add(value);
    }
  }
}

CStr AdvKeyFile::SerializeToXML() const {
  CStr text;
  text.Format("<keyfile><encryptnewfiles>%d</encryptnewfiles><encryptfilenames>%d</encryptfilenames>"
              "<encryptionkey>",
              encryptNewFiles ? 1 : 0, encryptFilenames ? 1 : 0);
  text.AppendCStr(XMLEncode(encryptionKey));
  text += "</encryptionkey><decryptionkeys>";
  for (int i = 0; i < decryptionKeys.GetCount(); ++i) {
    const CStr* key = decryptionKeys.GetAt(i);
    if (key == nullptr || key->IsEmpty()) continue;
    text += "<value>";
    // For example, the three bytes 'a', line feed, 'b' become "BASE64:YQpi", while "abc" is
    // written as it stands.
    if (NeedsBase64Form(*key)) {
      text += kBase64Prefix;
      text.AppendCStr(Base64EncodeToCStr(static_cast<const char*>(*key), key->Len(), '=', '+', '/'));
    } else {
      text.AppendCStr(XMLEncode(*key));
    }
    text += "</value>";
  }
  text += "</decryptionkeys></keyfile>";
  return text;
}

bool AdvKeyFile::HasDecryptionKey(const char* key) const {
  for (int i = 0; i < decryptionKeys.GetCount(); ++i) {
    const CStr* candidate = decryptionKeys.GetAt(i);
    if (candidate != nullptr && key != nullptr && candidate->Equals(key)) return true;
  }
  return false;
}

AdvKeyFile* CreateNewKeyFile(const char* accountKey, const TamberStringArray* legacyKeys, bool encryptFilenames) {
  AdvKeyFile* file = new AdvKeyFile();
  try {
    // Key generation is the step expected to throw; the object is freed before the exception goes
    // on, so the caller has nothing to release.
    file->encryptionKey = AdvKeyFile::GenerateEncryptionKey();
  } catch (OVException& e) {
    delete file;
    OV_RETHROW(e);
  }
  file->encryptFilenames = encryptFilenames;
  file->encryptNewFiles = true;
  file->decryptionKeys.Add(accountKey);
  if (legacyKeys != nullptr) file->decryptionKeys.AddAll(*legacyKeys);
  return file;
}
