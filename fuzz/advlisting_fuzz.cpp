// A directory listing of a 2.0 online disk as the store delivers it: every
// listed object goes through OrvaneAdv::AddObjectToDirectoryList, on a disk
// with plain names or with encrypted ones, and becomes an entry of the
// listing or is left out.
//
// Input: a selector byte (bit 0: the disk encrypts names; bit 1: the root is
// listed, else "/d/e"), then NUL-separated items. An item's first byte says
// what the rest is: 'n' a name the harness stores as a pointer of the listed
// folder (encrypted on such a disk; the second byte picks file or
// directory), 'x' the same, after which one character of the name token is
// replaced (the third byte picks which, the fourth is the new character), as
// damage in the store would; anything else is an object name as listed.
// Checked beyond the sanitizers: every entry's path is the folder, '/' and
// one name that is neither empty nor "." or "..", without '/' or NUL, and
// the entry has a marker; a stored name that is such a name comes back
// under its marker as exactly that name.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// The markers of stored names: this and eight decimal digits.
const char kMarkerStart[] = "5f3c2a65d41d8cd98f00b204";
const char kFolderMarker[] = "0011223344556677889900aabbccddee";

// Two disks that are never configured: a listing entry needs only the name
// keys, which the key manager holds.
OrvaneAdv& Disk(bool encrypted) {
  static OrvaneAdvS3* plain = [] {
    OrvaneAdvS3* disk = new OrvaneAdvS3();
    disk->GetKeyManager().SetKeys("account", "data", nullptr, false, nullptr);
    return disk;
  }();
  static OrvaneAdvS3* secret = [] {
    OrvaneAdvS3* disk = new OrvaneAdvS3();
    disk->GetKeyManager().SetKeys("account", "data", nullptr, true, "the name key of the disk");
    return disk;
  }();
  return encrypted ? *secret : *plain;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 4);
  const bool encrypted = (selector & 1) != 0;
  const std::string folder = (selector & 2) != 0 ? "" : "/d/e";
  const char* parentMarker = folder.empty() ? kRootMarker : kFolderMarker;
  OrvaneAdv& disk = Disk(encrypted);
  fuzz::Parts parts(data, size);

  DirectoryList list;
  // The names stored whole, by the marker each was stored under: each must
  // come back under its marker.
  std::map<std::string, std::string> expected;
  int item = 0;
  while (!parts.AtEnd()) {
    const std::string part = parts.Next();
    if (part.empty()) continue;
    std::string objectName;
    if ((part[0] == 'n' || part[0] == 'x') && part.size() >= 2) {
      const bool isDirectory = (part[1] & 1) != 0;
      const bool damage = part[0] == 'x';
      const std::string name = part.substr(damage ? std::min<size_t>(part.size(), 4) : 2);
      const std::string marker = static_cast<const char*>(CStr::FromFormat("%s%08d", kMarkerStart, ++item));
      objectName = static_cast<const char*>(
          disk.GetPointerObjectName(name.c_str(), marker.c_str(), parentMarker, isDirectory, 7, 0, nullptr));
      const size_t tokenStart = std::strlen(parentMarker) + marker.size() + std::strlen(isDirectory ? "dir" : "file") + 3;
      const size_t tokenEnd = std::min(objectName.find('/', tokenStart), objectName.size());
      if (damage && part.size() >= 4 && tokenEnd > tokenStart) {
        objectName[tokenStart + static_cast<unsigned char>(part[2]) % (tokenEnd - tokenStart)] = part[3];
      } else if (!damage && IsPlainName(name) && objectName.size() < static_cast<size_t>(kMaxAdvObjectNameLength)) {
        expected[marker] = name;
      }
    } else {
      objectName = part;
    }
    fuzz::Note("listed: %s", objectName.c_str());
    disk.AddObjectToDirectoryList(&list, folder.c_str(), objectName.c_str(), 7, 1700000000);
  }

  std::map<std::string, std::string> found;
  for (DirectoryEntry* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry)) {
    const std::string path = entry->path;
    FUZZ_CHECK(path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
                   path[folder.size()] == '/',
               "an entry lies outside its folder: %s", path.c_str());
    const std::string name = path.substr(folder.size() + 1);
    FUZZ_CHECK(IsPlainName(name), "an entry's name is no name: %s", path.c_str());
    FUZZ_CHECK(entry->marker != nullptr, "an entry without marker: %s", path.c_str());
    const auto wanted = expected.find(entry->marker);
    if (wanted != expected.end() && wanted->second == name) found[wanted->first] = name;
  }
  for (const auto& [marker, name] : expected) {
    FUZZ_CHECK(found.count(marker) != 0, "the stored name \"%s\" did not come back", name.c_str());
  }
  return 0;
}
