// Pointer names a 2.0 disk never writes but a damaged token or a hostile
// store can list: names that are no name of an entry (empty, ".", "..", with
// '/', or deciphering to bytes with a NUL inside), put straight into the
// store behind the disk's back.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/formats/AdvObjectName.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/strings/TamberText.h"

namespace advtest {

// A name as its deciphered bytes, whatever they hold.
struct DamagedName {
  const char* label;
  std::string bytes;
  bool plainToo;  // can stand in a pointer name without encryption
};

inline const std::vector<DamagedName>& DamagedNames() {
  static const std::vector<DamagedName> names = {
      {"empty", "", true},
      {"dot", ".", true},
      {"dot dot", "..", true},
      {"slash", "/", false},
      {"two components", "a/b", false},
      {"parent and more", "../x.txt", false},
      {"NUL inside", std::string("ok.txt\0zz", 9), false},
      {"NUL first", std::string("\0abc", 4), false},
  };
  return names;
}

// The name token that deciphers to bytes (zero padded to whole blocks) on
// a disk with nameKey, for the entry with marker.
inline std::string NameTokenOf(const std::string& bytes, const char* marker, const unsigned char* nameKey) {
  if (bytes.empty()) return std::string();
  std::string block = bytes;
  block.resize((bytes.size() + 15) / 16 * 16, '\0');
  unsigned char iv[16];
  AdvObjectLayout::MarkerToIV(marker, iv);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(block.size(), '\0');
  int written = 0;
  int last = 0;
  unsigned char* target = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, nameKey, iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                  EVP_EncryptUpdate(context.get(), target, &written,
                                    reinterpret_cast<const unsigned char*>(block.data()),
                                    static_cast<int>(block.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), target + written, &last) == 1;
  if (!ok) return std::string();
  return static_cast<const char*>(Base64EncodeToCStr(out.data(), static_cast<int>(out.size()), '_', '[', ']'));
}

// The pointer name of an entry called bytes: the name token as the disk
// would write it (plain when nameKey is null).
inline std::string DamagedPointerName(const std::string& bytes, const std::string& marker,
                                      const std::string& parentMarker, bool isDirectory, int64 size,
                                      const unsigned char* nameKey) {
  std::string name = parentMarker + "/" + marker + (isDirectory ? "/dir/" : "/file/");
  name += nameKey != nullptr ? NameTokenOf(bytes, marker.c_str(), nameKey) : bytes;
  if (!isDirectory) name += "/" + std::to_string(size) + "/0";
  return name;
}

// Stores an object of the disk under name, beside the disk. A name with a
// "." or ".." segment goes up under another name and is copied into place
// by the swift client, so that the store holds that name whatever the HTTP
// client under test makes of such segments. False, with what swift said in
// *output, when that copy failed.
inline bool PutObject(AdvSite& site, const std::string& name, const std::string& data, std::string* output) {
  const std::string padded = "/" + name + "/";
  const bool dotted = padded.find("/./") != std::string::npos || padded.find("/../") != std::string::npos;
  const std::string first = dotted ? "BACKUPS/stash-of-a-dotted-name" : name;
  std::unique_ptr<BaseStorageRequest> admin = site.Admin();
  disktest::TextSource source{&data};
  admin->WriteFile(first.c_str(), static_cast<int64>(data.size()), disktest::GiveText, &source, false, nullptr,
                   nullptr);
  if (!dotted) return true;
  return site.SwiftCopy(first, name, output) && site.SwiftDelete(first, output);
}

// The disk's name key; false when the disk does not encrypt names.
inline bool NameKeyOf(OrvaneAdv& disk, unsigned char key[kAdvNameKeyLength]) {
  return disk.GetKeyManager().GetEncryptFilenames() && disk.GetKeyManager().GetFilenameKey(key);
}

}  // namespace advtest
