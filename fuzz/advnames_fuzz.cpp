// Object names of a 2.0 online disk as a listing delivers them: the fields of
// a pointer or data object name, the escaped attribute pairs and, on a disk
// with encrypted names, the name token deciphered in place.
//
// Input: NUL-separated parts: an object name as listed, then a name to
// store. Checked beyond the sanitizers: only "xInvalidFilename" is thrown;
// decoded attributes escape and decode to the same pairs; a deciphered
// token never grows; a stored name (without '/' or NUL) read back from the
// pointer name it makes, plain and encrypted, is the same name with the same
// fields.
#include <cstring>
#include <string>

#include "disk/formats/AdvObjectName.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

const unsigned char kNameKey[kAdvNameKeyLength] = {
    0x1f, 0x8b, 0x08, 0x00, 0x42, 0x17, 0x99, 0xc3, 0x5e, 0x60, 0x0d, 0xaa, 0x01, 0x02, 0x03, 0x04,
    0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
const char kMarker[] = "5f3c2a65d41d8cd98f00b204e9800998";

void ReadListedName(const std::string& objectName) {
  AdvObjectFields fields;
  int kind = 0;
  try {
    kind = ParseAdvObject(objectName.c_str(), &fields);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "the name failed with %d", e.GetCode());
    return;
  }
  if (kind == kAdvDataObject) return;
  if (fields.attributes != nullptr) {
    try {
      const CStr pairs = AdvObjectLayout::DecodeAttributes(fields.attributes);
      const CStr again = AdvObjectLayout::DecodeAttributes(AdvObjectLayout::EncodeAttributes(pairs));
      FUZZ_CHECK(again.Len() == pairs.Len() && std::memcmp(again, pairs, pairs.Len()) == 0,
                 "attribute pairs changed on their way through the escaping");
    } catch (OVException& e) {
      FUZZ_CHECK(e.GetCode() == xInvalidFilename, "the attributes failed with %d", e.GetCode());
    }
  }
  const size_t tokenLength = std::strlen(fields.name);
  AdvObjectLayout::DecryptName(fields.name, fields.marker, kNameKey);
  FUZZ_CHECK(std::strlen(fields.name) <= tokenLength, "a deciphered name grew");
}

void StoreAndReadBack(const std::string& name, bool encrypted) {
  if (name.find('/') != std::string::npos) return;
  const CStr attributes = fuzz::BytesToCStr(std::string("md5") + '\0' + name + '\0');
  const CStr pointer = AdvObjectLayout::BuildPointerObjectName(name.c_str(), kMarker, "ROOT", false, 42, 0, &attributes,
                                                               encrypted ? kNameKey : nullptr);
  if (pointer.Len() >= kMaxAdvObjectNameLength) return;
  AdvObjectFields fields;
  FUZZ_CHECK(ParseAdvObject(pointer, &fields) == kAdvPointerObject, "a stored pointer name reads as data");
  if (encrypted) AdvObjectLayout::DecryptName(fields.name, fields.marker, kNameKey);
  FUZZ_CHECK(name == fields.name, "the stored name did not come back");
  FUZZ_CHECK(fields.size == 42 && !fields.isDirectory, "the stored fields did not come back");
  FUZZ_CHECK(fields.attributes != nullptr, "the attributes went missing");
  const CStr pairs = AdvObjectLayout::DecodeAttributes(fields.attributes);
  FUZZ_CHECK(pairs.Len() == attributes.Len() && std::memcmp(pairs, attributes, attributes.Len()) == 0,
             "the stored attributes did not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  ReadListedName(parts.Next());
  const std::string name = parts.Next();
  StoreAndReadBack(name, false);
  StoreAndReadBack(name, true);
  return 0;
}
