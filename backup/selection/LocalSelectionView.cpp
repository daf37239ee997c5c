/*
 * Keeps the service's copy of the dialog's state: the folder tree, the listed files and the
 * checked file types, each found through a hash table. Tree nodes are allocated one by one and
 * linked both in the table and in their parent's child list, so adding and removing must treat the
 * two together. File and type entries come from pools and go back there when cleared. A file type
 * has an entry only while it is checked, directly or through its group; a missing entry means not
 * checked.
 */
#include "backup/selection/LocalSelectionView.h"

#include <memory>
#include <new>

#include "backup/selection/TFoundBackupFileList.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"

namespace {

// The cast makes a negative ID a large unsigned number, so the result stays within 0 to buckets -
// 1.
unsigned int HashNodeID(int nodeID, unsigned int buckets) {
  return static_cast<unsigned int>(nodeID) % buckets;
}
// Tells only equal (0) from different (1); it gives no order.
int CompareNodeID(int a, int b) { return a == b ? 0 : 1; }

// Hands every entry of a table back to its pool; the entries keep their
// texts until they are taken again, so nothing is freed.
template <class Item, class Table>
void ReturnAllToPool(Table& table, TamberLASPool<Item>& pool) {
  Item* cursor = nullptr;
  int bucket = 0;
  for (Item* item = table.GetFirst(&cursor, &bucket); item != nullptr; item = table.GetNext(&cursor, &bucket)) {
    // The entry leaves the table before the pool gets it, because the pool may hand it out again
    // for another name.
    table.Remove(item);
    pool.Put(item);
  }
}

}  // namespace

LocalSelectionView::LocalSelectionView()
    : folderTreeHash_(&HashNodeID, &CompareNodeID),
      files_(&HashString, &CompareStrings),
      filePool_(100, 25),
      checkedTypes_(&HashStringNoCase, &CompareStringsNoCase),
      typePool_(20, 25) {
  // The root is a member, not a heap node; entering it in the table lets the first added nodes
  // find it as their parent.
  folderTreeHash_.Add(&root_);
}

LocalSelectionView::~LocalSelectionView() {
  // Deletes the heap nodes and takes them out of the table, so only root_ is left there;
  // RemoveAll(false) then unlinks it without deleting it.
  RemoveChildren(&root_);
  folderTreeHash_.RemoveAll(false);
  // The pools own every entry, handed out or not.
  files_.RemoveAll(false);
  checkedTypes_.RemoveAll(false);
}

SelectionTreeNode* LocalSelectionView::GetNode(int nodeID) { return folderTreeHash_.Lookup(nodeID); }

SelectedFile* LocalSelectionView::FindFile(const char* filename) {
  return filename != nullptr ? files_.Lookup(filename) : nullptr;
}

int LocalSelectionView::GetFileTypeState(const char* typeName) {
  // The name is cut the same way as the stored one, so a long type is found here too.
  FileTypeCounts* entry = typeName != nullptr ? checkedTypes_.Lookup(FileTypeCounts(typeName).name) : nullptr;
  return entry != nullptr ? entry->state : kFileTypeNotChecked;
}

int LocalSelectionView::AddFolderTreeNode(int nodeID, int parent, int type, const char* name,
                                          const char* path, bool placeholder, int checkState,
                                          int folderType, const char* data) {
  (void)placeholder;
  SelectionTreeNode* parentNode = folderTreeHash_.Lookup(parent);
  OV_ASSERT(NULL != parentNode);
  // Checked before the node is allocated, so a refused duplicate leaks nothing and leaves the tree
  // unchanged.
  if (folderTreeHash_.Lookup(nodeID) != nullptr) OV_THROW(xAssertFailed, "folderTreeHash.Lookup(nodeID) == NULL");
  auto* node = new SelectionTreeNode;
  node->nodeID = nodeID;
  node->type = type;
  node->name = name;
  node->path = path;
  node->checkState = checkState;
  node->data = data;
  // The value 1 is kFolderDrive.
  node->isDrive = folderType == 1;
  node->parent = parentNode;
  folderTreeHash_.Add(node);
  parentNode->children.AddTail(node);
  return nodeID;
}

void LocalSelectionView::AddFile(const char* filename, int64 size, int checkState) {
  (void)size;
  // The entry may be a returned one that still holds its old text, so both fields are set before
  // it enters the table, which hashes by name.
  SelectedFile* file = filePool_.Get();
  if (file == nullptr) throw std::bad_alloc();
  file->name = filename;
  file->checkState = checkState;
  files_.Add(file);
}

void LocalSelectionView::AddFiles(TFoundBackupFileList& files) {
  for (TFoundBackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) {
    AddFile(file->filename, file->size, file->checkState);
  }
}

// The node itself stays, and an unknown ID is ignored.
void LocalSelectionView::CollapseToPlaceholder(int nodeID) {
  SelectionTreeNode* node = folderTreeHash_.Lookup(nodeID);
  if (node != nullptr) RemoveChildren(node);
}

void LocalSelectionView::RemoveChildren(SelectionTreeNode* node) {
  // Depth first, without recursion: a deep tree cannot exhaust the stack.
  while (SelectionTreeNode* child = node->children.GetHead()) {
    // Each pass walks down first children to a node without any, deletes it and starts again from
    // the top. With A holding B, the first pass deletes B and the second A, so a leaf's parent
    // pointer is still valid when it is used.
    SelectionTreeNode* leaf = child;
    while (SelectionTreeNode* below = leaf->children.GetHead()) leaf = below;
    leaf->parent->children.Remove(leaf);
    folderTreeHash_.Remove(leaf);
    delete leaf;
  }
}

void LocalSelectionView::SetFolderTreeNodeCheckState(int nodeID, int checkState) {
  SelectionTreeNode* node = folderTreeHash_.Lookup(nodeID);
  OV_ASSERT(NULL != node);
  node->checkState = checkState;
}

void LocalSelectionView::SetFileCheckState(const char* filename, int checkState) {
  SelectedFile* file = FindFile(filename);
  if (file != nullptr) file->checkState = checkState;
}

void LocalSelectionView::UpdateFileTypeChecked(const char* filename, int checkState) {
  if (filename == nullptr) return;
  SetTypeState(filename, checkState);
  if (!IsFileTypeGroupKey(filename)) return;
  std::unique_ptr<TamberStringArray> extensions(GetExtensionsForFileGroup(GetFileTypeGroupIndex(filename)));
  // Checking a group (0) gives its extensions state 2; any other state gives them 1, which removes
  // their entries.
  const int extensionState = checkState == kFileTypeChecked ? kFileTypeCheckedByGroup : kFileTypeNotChecked;
  for (int i = 0; i < extensions->GetCount(); ++i) SetTypeState(*extensions->GetAt(i), extensionState);
}

void LocalSelectionView::SetTypeState(const char* typeName, int checkState) {
  // Entries keep a cut name; looking up by the same cut finds a long type
  // again, so it can be unchecked.
  const FileTypeCounts key(typeName);
  FileTypeCounts* entry = checkedTypes_.Lookup(key.name);
  if (entry == nullptr) {
    // Absence already means not checked, so no entry is made.
    if (checkState == kFileTypeNotChecked) return;
    entry = typePool_.Get();
    if (entry == nullptr) throw std::bad_alloc();
    entry->SetName(key.name);
    // A recycled entry may carry old numbers, so they are reset.
    entry->count = 0;
    entry->size = 0;
    entry->state = checkState == kFileTypeCheckedByGroup ? kFileTypeCheckedByGroup : kFileTypeChecked;
    checkedTypes_.Add(entry);
  }
  if (checkState == kFileTypeCheckedByGroup) {
    entry->state = kFileTypeCheckedByGroup;
  } else if (checkState == kFileTypeNotChecked) {
    // Unchecking deletes the record: a type with state 0 or 2 leaves the table, and
    // GetFileTypeState then reports 1 for it.
    checkedTypes_.Remove(entry);
    typePool_.Put(entry);
  }
}

void LocalSelectionView::ClearFileList() { ReturnAllToPool(files_, filePool_); }

void LocalSelectionView::ClearTypesList() { ReturnAllToPool(checkedTypes_, typePool_); }
