// TFoundBackupFileList: the files of one folder with their check states (the
// exclusion reason, 0 to 6), which the selection controller fills while a
// folder is listed and sends to the monitor in its "AddFiles" view event, as
// an XML-RPC struct with the member "files".
//
// The list owns its entries: the destructor deletes them, and so does
// RemoveAll(true), with which the owner empties it after each use. One
// thread at a time.
#pragma once

#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRSerializable.h"

struct TFoundBackupFile : public TamberListLinks<TFoundBackupFile> {
  CStr filename;
  int64 size = 0;
  int checkState = 0;
};

class TFoundBackupFileList : public TamberList<TFoundBackupFile, TNullMutex>,
                             public TXRDirectlySerializable {
 public:
  TFoundBackupFileList() = default;
  ~TFoundBackupFileList() override;

  // Appends a new entry (owned by the list) and returns it.
  TFoundBackupFile* AddFile(const char* filename, int64 size, int checkState);

  // Appends "<struct>" with the member "files": an array of structs with
  // "filename" (string), "size" ("_i8:" string) and "checkState" (int).
  void SerializeTo(CStr& out) const override;
  // Appends the entries of that struct, read from a value element holding
  // it or from the struct element itself. Unknown members are ignored and
  // absent ones stay empty or 0. Throws 10 xXMLParseFailed when the member,
  // its value, the array's data or an item's struct is missing, or a member
  // of an item lacks its name or value, and 87 xNotSupported when a known
  // member's value lacks its type element; the entries read before stay.
  void DeserializeFrom(const TXMLElement* element) override;

 private:
  void DeserializeStructElement(const TXMLElement* structElement);
};
