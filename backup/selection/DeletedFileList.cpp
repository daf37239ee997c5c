/*
 * Builds the list of vanished files in memory and converts it to and from XML. Loading feeds each
 * child element through the same append routine a search uses, so both sources give pooled entries
 * in arrival order. The list only links the entries; the pool holds their memory.
 */
#include "backup/selection/DeletedFileList.h"

#include <cstdlib>
#include <new>

#include "disk/PoolRecord.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

constexpr int kDeletedPoolBlockBytes = 16384;

// Parses base 10 and stops at the first character that is not a digit, so "12x" gives 12 and a
// text without leading digits gives 0.
int ReadInt(const TXMLElement& element, const char* name) {
  return static_cast<int>(std::strtol(element.GetAttribute(name, "0"), nullptr, 10));
}

}  // namespace

// Members are destroyed in reverse order, pool_ before files, so the destructor body has to empty
// files while the entries still exist.
DeletedFileList::DeletedFileList(int bucket, int backupJob)
    : bucketID(bucket), backupJobID(backupJob), pool_(kDeletedPoolBlockBytes) {}

// The entries live in the pool, which frees them all at once.
DeletedFileList::~DeletedFileList() { files.RemoveAll(false); }

void DeletedFileList::AddFile(const char* path, bool isDir) {
  // Both pool allocations come before AddTail, so a failed one leaves the list as it was.
  void* memory = AllocAlignedFromPool(pool_, sizeof(DeletedFileInfo), alignof(DeletedFileInfo));
  DeletedFileInfo* info = new (memory) DeletedFileInfo();
  info->path = DupTextInPool(pool_, path);
  info->isDir = isDir;
  files.AddTail(info);
}

void DeletedFileList::SaveToXML(CStr& out) const {
  out.AppendFormat("<deletedFileList bucketID=\"%d\" backupJobID=\"%d\">", bucketID, backupJobID);
  auto& entries = const_cast<TamberList<DeletedFileInfo, TNullMutex>&>(files);
  for (DeletedFileInfo* info = entries.GetFirst(); info != nullptr; info = entries.GetNext(info)) {
    // The encoded text is a temporary that lives until the statement ends, long enough for
    // AppendFormat to read it.
    out.AppendFormat("<file isDir=\"%d\" path=\"%s\" />", info->isDir ? 1 : 0,
                     static_cast<const char*>(XMLEncode(info->path)));
  }
  out += "</deletedFileList>";
}

void DeletedFileList::LoadFromXML(const TXMLElement* element) {
  if (element == nullptr) return;
  // The two IDs are overwritten, but entries already in the list stay, so loading a second element
  // adds to the first one's files.
  bucketID = ReadInt(*element, "bucketID");
  backupJobID = ReadInt(*element, "backupJobID");
  auto& children = const_cast<TXMLElement*>(element)->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    AddFile(child->GetAttribute("path", ""), ReadInt(*child, "isDir") != 0);
  }
}
