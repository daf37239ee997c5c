/*
 * Runs the folder and file choice of a backup job for a dialog that sits at the other end of an
 * XML-RPC connection. HandleMethodCall turns calls into methods here; these change the job through
 * oracle_ and report to view_, which feeds both the copy in local_ and the dialog's view. Node ids
 * from the dialog are looked up in local_, so whatever is shown has to go through view_ first.
 * Init must come before the tree and click methods, and a Think call hands the queued events to
 * the dialog. After a change to the job, the check states are worked out anew from the oracle and
 * the differences are sent.
 */
#include "backup/selection/BackupSelectionController.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/CommonFolderInfo.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/SystemInfo.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRValue.h"

namespace {

constexpr char kControllerSeparator = BackupDirectorySearch::kLocalSeparator;

const char kWildcardFolderMessage[] =
    "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
    "You must change the wildcard filter to backup this folder.";
const char kParentFolderMessage[] =
    "The folder you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this folder.";
const char kUnableToAddFolder[] = "Unable to add folder to backup";
const char kEntireDriveMessage[] =
    "You are choosing to backup an entire drive. You may wish to consider a more narrowly focused backup.";
const char kEntireDriveTitle[] = "Backup Entire Drive";
const char kWildcardFileMessage[] =
    "This file is excluded based on a wildcard filter.\nYou must remove the wildcard filter to backup this file.";
const char kFileTypeMessage[] =
    "This file is excluded because it is not in the list of file types included in your backup.\n"
    "You must remove add this type of file to your list of file types to backup.";
const char kParentFolderFileMessage[] =
    "The file you selected has been excluded because a parent folder is excluded.\n"
    "You must remove the parent folder exclusion to backup this file.";
const char kUnableToAddFile[] = "Unable to add file to backup";
const char kShareLoginsNotOffered[] =
    "Logging on to network shares is not offered on this platform: mount the share, then back it up "
    "among the drives.";

// True when path is parent or lies below it. The root folder is the one
// parent that ends with its separator.
bool IsSameOrBelow(const char* parent, const char* path) {
  if (parent[0] == kControllerSeparator && parent[1] == 0) return path[0] == kControllerSeparator;
  return IsSameOrSubPath(parent, path, kControllerSeparator);
}

// Falls back to the last part of the path when the list gives no display name: with '/' as
// separator, "/home/ann/Music" becomes "Music". A path without a separator is used whole.
CStr FolderNameOf(const CommonFolderInfo& entry) {
  if (entry.displayName.NotEmpty()) return entry.displayName;
  const int at = entry.path.ReverseFind(kControllerSeparator);
  return at >= 0 ? CStr(static_cast<const char*>(entry.path) + at + 1) : entry.path;
}

// True when a folder can be listed: with a user's rights taken on, whether
// that user may open it.
bool CanListFolder(const char* path) {
  TFileFinder finder;
  // An empty folder has no first entry either, so a null result still counts as listable when the
  // error code is 0. The code is read before FindClose, while it still belongs to this search.
  const bool listed = finder.FindFirst(path, "*", true, true) != nullptr || finder.GetLastError() == 0;
  finder.FindClose();
  return listed;
}

// Links and other reparse points do not count as directories here, so AddFolderList leaves them
// out of the tree. An attribute value of -1 means the path could not be read and has to be ruled
// out before the bit tests, as -1 has all bits set.
bool IsDirectory(const char* path) {
  const int attributes = GetFileAttributesUTF8(path);
  return attributes != -1 && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

// A null reader becomes an empty string, which Init takes as the sign to use the user the monitor
// names instead.
BackupSelectionController::BackupSelectionController(const char* readerSID)
    : reader_(readerSID != nullptr ? readerSID : "") {}

BackupSelectionController::~BackupSelectionController() {
  // The oracle ends its count and cancels share connections no folder
  // needs; the views go after it, the dual view first.
  oracle_.reset();
  view_.reset();
  foundFiles_.RemoveAll(true);
}

// Guards the methods that work on the tree or the job. ThinkBackground does its own test and
// returns quietly, so polling before Init is no error.
void BackupSelectionController::RequireInit() const {
  if (oracle_ == nullptr || view_ == nullptr) OV_THROW(xAssertFailed, "NULL != oracle");
}

// ---- Start ---------------------------------------------------------------------------

void BackupSelectionController::Init(IBackupSelectionView* view, BackupJobConfig* job,
                                     TamberStringArray* mountPaths, const char* systemUsername) {
  // Both raw pointers are owned here from the first line on, so they are freed even when the check
  // below throws.
  std::unique_ptr<BackupJobConfig> ownedJob(job);
  std::unique_ptr<TamberStringArray> ownedMounts(mountPaths);
  // A second start would add every group node again and drop the edited job.
  if (oracle_ != nullptr) OV_THROW(xAssertFailed, "NULL == oracle");
  OV_ASSERT(NULL != view);
  OV_ASSERT(NULL != job);
  // A null list becomes an empty one, so AddDrives can ask mountPaths_ without a null test.
  mountPaths_ = ownedMounts != nullptr ? std::move(ownedMounts) : std::make_unique<TamberStringArray>(0, 25);
  // Nodes are added and changed through view_ and read back through local_. A change sent to the
  // outer view alone would leave local_ behind, and later clicks would act on old states.
  view_ = std::make_unique<DualBackupSelectionView>(&local_, view);
  oracle_ = std::make_unique<BackupJobOracle>(ownedJob.release());
  const CStr user(systemUsername != nullptr ? systemUsername : "");
  // Whose rights the listings take: the user the service host knows at the
  // other end of the connection, else the user the monitor names.
  if (reader_.IsEmpty()) reader_ = user;
  oracle_->SetReader(reader_);
  canShowOtherUsers_ = CanShowOtherUsers(user);
  // Without a user there is no group for own folders. CollapseGroup skips ids below zero, which is
  // how groups that do not exist are passed over.
  if (user.NotEmpty()) {
    CStr name = GetAccountNameForSID(user, false);
    name.CapitalizeFirst();
    ownFoldersNode_ = AddGroupNode(kNodeOwnFolders, CStr::FromFormat("%s's Common Folders", static_cast<const char*>(name)));
    systemUsername_ = user;
  }
  if (GetWindowsVersion() > 4) {
    // Systems without folders shared by all users get no empty group.
    std::unique_ptr<CommonFolderList> publicFolders(GetPlatformPublicFoldersList(reader_));
    if (publicFolders->GetCount() > 0) publicFoldersNode_ = AddGroupNode(kNodePublicFolders, "Public Folders");
  }
  if (canShowOtherUsers_) otherUsersNode_ = AddGroupNode(kNodeOtherUsers, "Other Users");
  allFoldersNode_ = AddGroupNode(kNodeAllFolders, "All Folders");
  view_->ExpandDefaultTreeNode();
}

// Unused shares are dropped from the oracle's job first, so they do not reach the copy. The caller
// owns the returned copy, and the oracle keeps its job, so editing can go on afterwards.
BackupJobConfig* BackupSelectionController::CreateBackupJobConfig() {
  if (oracle_ == nullptr) OV_THROW(xAssertFailed, "NULL != oracle");
  oracle_->RemoveUnusedNetworkShares();
  return oracle_->CopyJobConfig();
}

// ---- The tree ------------------------------------------------------------------------

int BackupSelectionController::AddNode(int parent, int type, const char* name, const char* path, bool placeholder,
                                       int checkState, int folderType, const char* data) {
  // With the counter at 7 the node gets id 8. Should the view throw, the counter stays at 7 and
  // the next node is offered 8 again.
  const int nodeID = nodeCounter_ + 1;
  view_->AddFolderTreeNode(nodeID, parent, type, name, path, placeholder, checkState, folderType, data);
  // Counted only once the copy took the node, so a refused node leaves no
  // gap the dialog would never hear of.
  nodeCounter_ = nodeID;
  return nodeID;
}

// Groups hang below parent 0 with an empty path and check state 0, which OnNodeChecked ignores.
// The placeholder stands for children that ExpandNode adds on first opening.
int BackupSelectionController::AddGroupNode(int type, const char* name) {
  return AddNode(0, type, name, "", true, 0, kFolderPlain, nullptr);
}

void BackupSelectionController::CollapseGroup(int nodeID) {
  if (nodeID >= 0) view_->CollapseToPlaceholder(nodeID);
}

void BackupSelectionController::ExpandPlaceholderParent(int nodeID) {
  RequireInit();
  ExpandNode(local_.GetNode(nodeID), true);
}

// Fills a node that has no children yet from the source that fits its type, then brings the check
// states up to date. Null is accepted, so the result of GetNode can be passed straight in.
void BackupSelectionController::ExpandNode(SelectionTreeNode* node, bool placeholders) {
  if (node == nullptr) return;
  // Expanding is asked again for a node that is already open (the path
  // search walks through open nodes); its children stay as they are, so
  // the tree never holds a folder twice.
  const bool filled = node->children.GetCount() > 0;
  switch (node->type) {
    case kNodeOwnFolders:
    case kNodeOtherUsers:
    case kNodeAllFolders:
    case kNodePublicFolders:
      // One group open at a time keeps the tree the service holds small.
      for (int group : {ownFoldersNode_, otherUsersNode_, allFoldersNode_, publicFoldersNode_}) {
        // The group being opened is spared, since collapsing it would throw away children that are
        // to stay. Opening a user or folder node does not come through here and leaves the groups
        // alone.
        if (group != node->nodeID) CollapseGroup(group);
      }
      break;
    default:
      break;
  }
  if (!filled) {
    switch (node->type) {
      case kNodeOwnFolders:
        AddCommonFolders(node, systemUsername_);
        break;
      case kNodeOtherUsers:
        AddOtherUsers(node, placeholders);
        break;
      case kNodeAllFolders:
        AddDrives(node, placeholders);
        break;
      case kNodePublicFolders:
        AddPublicFolders(node);
        break;
      case kNodeUser:
        // For a user node the data field holds the SID that AddOtherUsers stored there.
        AddCommonFolders(node, node->data);
        break;
      case kNodeFolder:
        AddSubfolders(node, node->path, placeholders);
        break;
      default:
        break;
    }
  }
  // New folder nodes start as kCheckNotBackedUp whatever the job says; this pass sends the real
  // states. Ancestors are left out, because opening a node does not change the job.
  RefreshCheckStates(node, false);
}

void BackupSelectionController::AddFolderList(SelectionTreeNode* parent, CommonFolderList& list) {
  const int parentID = parent->nodeID;
  // Filled in the first loop and read in the second, by the same index. The split lets the folders
  // be looked into with the reader's rights, while the nodes are added after those rights are
  // given up.
  std::vector<bool> hasSubfolders(static_cast<size_t>(list.GetCount()), false);
  {
    ScopedUserFileAccess access(reader_);
    // When the rights cannot be taken on, the node stays empty rather than being listed with the
    // service's own rights.
    if (access.Refused()) return;
    for (int i = 0; i < list.GetCount(); ++i) {
      const CommonFolderInfo* entry = list.GetAt(i);
      if (IsDirectory(entry->path)) hasSubfolders[static_cast<size_t>(i)] = HasSubdirectories(entry->path);
    }
  }
  for (int i = 0; i < list.GetCount(); ++i) {
    const CommonFolderInfo* entry = list.GetAt(i);
    if (!IsDirectory(entry->path)) continue;
    // The subfolder flag goes in as the placeholder, so a folder with nothing below it is not
    // offered for opening.
    AddNode(parentID, kNodeFolder, FolderNameOf(*entry), entry->path, hasSubfolders[static_cast<size_t>(i)],
            kCheckNotBackedUp, entry->ftype, nullptr);
  }
}

// Serves the own folders group, with systemUsername_, and the user nodes, with their SID. The
// reader stays the same in both cases: whose folders are wanted and who is looking are separate
// questions.
void BackupSelectionController::AddCommonFolders(SelectionTreeNode* parent, const char* user) {
  std::unique_ptr<CommonFolderList> list(::GetPlatformCommonFoldersList(user, reader_));
  RemoveNestedFolders(*list);
  AddFolderList(parent, *list);
}

void BackupSelectionController::AddPublicFolders(SelectionTreeNode* parent) {
  std::unique_ptr<CommonFolderList> list(GetPlatformPublicFoldersList(reader_));
  AddFolderList(parent, *list);
}

void BackupSelectionController::AddOtherUsers(SelectionTreeNode* parent, bool placeholders) {
  // Lists the profiles on this machine except the user's own, which has a group to itself. SIDs
  // for which no account name is found are left out, as there would be nothing to show.
  const int parentID = parent->nodeID;
  TamberStringArray profiles(50, 25);
  ListUserProfiles(profiles);
  for (int i = 0; i < profiles.GetCount(); ++i) {
    const CStr sid = *profiles.GetAt(i);
    if (sid.Equals(systemUsername_)) continue;
    CStr name = GetAccountNameForSID(sid, true);
    if (name.IsEmpty()) continue;
    name.CapitalizeFirst();
    // The path is empty because a user is not a folder. FindNodeForPath therefore cannot step from
    // the group into a user, and ExpandPath has to search the user nodes one by one.
    AddNode(parentID, kNodeUser, name, "", placeholders, 0, kFolderPlain, sid);
  }
}

void BackupSelectionController::AddDrives(SelectionTreeNode* parent, bool placeholders) {
  const int parentID = parent->nodeID;
  std::unique_ptr<CommonFolderList> drives(GetPlatformDrivesList(reader_));
  for (int i = 0; i < drives->GetCount(); ++i) {
    const CommonFolderInfo* drive = drives->GetAt(i);
    // The online disks' own mounts would back a disk up into itself.
    if (mountPaths_->Contains(drive->path)) continue;
    // The path is added to the label to tell drives apart: one at "/mnt/data" without a display
    // name is shown as "Local Drive (/mnt/data)".
    const char* label = drive->displayName.NotEmpty() ? static_cast<const char*>(drive->displayName) : "Local Drive";
    AddNode(parentID, kNodeFolder, CStr::FromFormat("%s (%s)", label, static_cast<const char*>(drive->path)),
            drive->path, placeholders, kCheckNotBackedUp, kFolderDrive, nullptr);
  }
  // Added without a placeholder, since its children follow right below. That is why ExpandNode has
  // no case for this type.
  networkSharesNode_ = AddNode(parentID, kNodeNetworkShares, "Network Shares", "", false, 0, kFolderPlain, nullptr);
  std::unique_ptr<TamberStringArray> roots(oracle_->GetNetworkShareRoots());
  for (int i = 0; i < roots->GetCount(); ++i) {
    const CStr root = *roots->GetAt(i);
    AddNode(networkSharesNode_, kNodeFolder, root, root, placeholders, kCheckNotBackedUp, kFolderPlain, nullptr);
  }
}

void BackupSelectionController::AddSubfolders(SelectionTreeNode* parent, const char* path, bool placeholders) {
  // Shares are mounted file systems here, listed like any folder; there is
  // no share login to make first.
  const int parentID = parent->nodeID;
  // System folder names are hidden only directly below a drive; a folder of the same name deeper
  // down is shown like any other.
  const bool driveRoot = parent->isDrive;
  // Folders of a job made elsewhere ("\\server\share", "C:\...") are no
  // local paths here; read as relative ones they would name folders of the
  // service's working folder.
  if (!IsAbsolutePath(path)) return;
  // Names are gathered first and the nodes added after the block, when the search is closed and
  // the user's rights are given back.
  std::vector<std::string> names;
  {
    // Listed with the user's rights: the user sees the folders the user may
    // open, not everything the service could.
    ScopedUserFileAccess access(reader_);
    if (access.Refused()) return;
    TFileFinder finder;
    for (TFoundFile* entry = finder.FindFirst(path, "*", true, false); entry != nullptr; entry = finder.FindNext()) {
      if (!entry->IsDirectory()) continue;
      // The recycle bins and volume information of Windows volumes.
      if (driveRoot && IsSystemFolderName(entry->name)) continue;
      const CStr child = JoinPathWithSeparator(path, entry->name, false);
      // Runs inside the access scope, so it tests what the user may open. It starts a search of
      // its own in each subfolder, which makes this the costly step for folders with many
      // children.
      if (CanListFolder(child)) names.emplace_back(entry->name);
    }
  }
  // Compares bytes, not letters of a language: "Zoo" comes before "apple", because capitals have
  // the lower codes.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    AddNode(parentID, kNodeFolder, name.c_str(), JoinPathWithSeparator(path, name.c_str(), false), placeholders,
            kCheckNotBackedUp, kFolderPlain, nullptr);
  }
}

// ---- Check states --------------------------------------------------------------------

void BackupSelectionController::RefreshCheckState(SelectionTreeNode* node) {
  // Groups, users and the shares node have no state in the job and keep their 0.
  if (node->type != kNodeFolder) return;
  const int state = oracle_->GetCheckState(node->path);
  // Sent only on a difference, so a refresh of a large open tree queues no events for nodes that
  // stayed the same.
  if (state != node->checkState) view_->SetFolderTreeNodeCheckState(node->nodeID, state);
}

void BackupSelectionController::RefreshCheckStates(SelectionTreeNode* node, bool withAncestors) {
  // A change to one folder can alter how the folders above it are shown, so callers that edit the
  // job pass true.
  if (withAncestors) {
    for (SelectionTreeNode* above = node->parent; above != nullptr; above = above->parent) RefreshCheckState(above);
  }
  // Depth first in child order, without recursion.
  std::vector<SelectionTreeNode*> pending{node};
  while (!pending.empty()) {
    SelectionTreeNode* current = pending.back();
    pending.pop_back();
    RefreshCheckState(current);
    const size_t at = pending.size();
    for (SelectionTreeNode* child = current->children.GetFirst(); child != nullptr;
         child = current->children.GetNext(child)) {
      pending.push_back(child);
    }
    // The last entry is taken next, so the children just added are turned round. With X waiting
    // and children A, B, C, the list goes from X A B C to X C B A, and A is visited first. Entries
    // before the mark keep their order.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.end());
  }
}

// Gives 0 when nothing is selected or the node is gone, the same value a group has.
int BackupSelectionController::GetSelectedCheckState() {
  SelectionTreeNode* node = local_.GetNode(selectedNodeID_);
  return node != nullptr ? node->checkState : 0;
}

// ---- Selecting a node ------------------------------------------------------------------

void BackupSelectionController::OnSelectedNodeChanged(int nodeID, bool refreshFileList) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  if (node == nullptr) return;
  // Set before the view is told anything, because file and type clicks carry no node id and act on
  // this one. An unknown id has already returned and leaves the old selection in place.
  selectedNodeID_ = nodeID;
  switch (node->type) {
    case kNodeOwnFolders:
      view_->SetBackupView(kBackupViewOwnFolders);
      break;
    case kNodeOtherUsers:
    case kNodeUser:
      view_->SetBackupView(kBackupViewUsers);
      break;
    case kNodeAllFolders:
      view_->SetBackupView(kBackupViewAllFolders);
      break;
    case kNodeNetworkShares:
      view_->SetBackupView(kBackupViewNetworkShares);
      break;
    case kNodeFolder:
      SetBackupViewForFolder(node, refreshFileList);
      break;
    default:
      break;
  }
}

void BackupSelectionController::SetBackupViewForFolder(SelectionTreeNode* node, bool refreshFileList) {
  NetworkShareConfig* share = oracle_->FindNetworkShare(node->path);
  if (share != nullptr) {
    // The stored password stays in the service: events travel to whoever
    // polls with the controller's handle, and the dialog needs only to
    // show whose login is kept.
    view_->SetBackupOptionsNetworkShareLogin(share->username.GetValue(), "");
  }
  // The lookup has three outcomes: no entry covers the folder, an entry of a folder above covers
  // it (notExact), or the folder has its own entry. Only the last one has options that can be
  // shown and edited here.
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle_->FindDirectoryForPath(node->path, notExact);
  if (directory == nullptr) {
    view_->SetBackupView(kBackupViewFolderOptions);
    view_->SetBackupOptionsIncludeType(kFolderNotBackedUp, false);
  } else if (notExact) {
    // Uses the state stored at the last refresh. States outside these five throw, so after a
    // change that leaves the folder covered by a parent, RefreshCheckStates has to run before this
    // method.
    switch (node->checkState) {
      case kCheckIncludedFully:
      case kCheckIncludedPartly:
      case kCheckExcludedByName:
        view_->SetBackupView(kBackupViewIncludedByParent);
        view_->SetBackupOptionsExcludeFolder(node->checkState == kCheckExcludedByName);
        break;
      case kCheckExcludedByWildcard:
      case kCheckExcludedParent:
        view_->SetBackupView(kBackupViewExcludedByParent);
        view_->SetBackupOptionsExcludedReason(node->checkState);
        break;
      default:
        OV_THROW(xAssertFailed, "0");
    }
  } else {
    view_->SetBackupView(kBackupViewFolderOptions);
    view_->SetBackupOptionsIncludeType(directory->includeType.GetValue(), directory->includeSubdirs.GetValue());
  }
  // Callers that have already corrected the one row they changed pass false, which saves listing
  // the folder again.
  if (refreshFileList) RefreshFileList(node->path, directory);
  view_->ClearTypesList();
  // -1 stands for no entry, so the value can be compared below without another null test.
  const int includeType = directory != nullptr ? static_cast<int>(directory->includeType.GetValue()) : -1;
  // The list of types belongs to the folder's own entry. For folders covered by a parent, and for
  // other include types, no types are shown and a running count is stopped.
  if (directory != nullptr && !notExact && (includeType == kIncludeListedTypes || includeType == kExcludeListedTypes)) {
    const TamberStringArray& types = directory->fileList.GetValue();
    for (int i = 0; i < types.GetCount(); ++i) {
      // The chosen types appear at once with zero counts; ThinkBackground puts in the real numbers
      // as the count moves on.
      view_->UpdateFileTypeCount(*types.GetAt(i), 0, 0, nullptr);
      view_->UpdateFileTypeChecked(*types.GetAt(i), kFileTypeChecked);
    }
    // A new count starts from nothing: without this, a count that ends at
    // the same number of files as the last one would never be sent.
    filesSeen_ = 0;
    oracle_->StartBackupEnumeration(directory, true);
  } else {
    oracle_->CancelBackupEnumeration();
  }
}

void BackupSelectionController::RefreshFileList(const char* path, BackupDirectoryConfig* directory) {
  view_->ClearFileList();
  // The oracle lists with the user's rights (its reader); only local paths.
  if (IsAbsolutePath(path)) oracle_->EnumerateFolderFiles(this, path, directory);
  // Sends what did not fill a batch. With a batch size of n, a folder of 2n + 3 files goes out as
  // two full batches from OnFile and a last one of 3.
  FlushFoundFiles();
}

void BackupSelectionController::OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) {
  (void)directoryPath;
  // Once the listing is told to stop, a file still reported is not taken in.
  if (*stop) return;
  foundFiles_.AddFile(entry->name, entry->size, reason);
  if (foundFiles_.GetCount() >= kFilesPerBatch) FlushFoundFiles();
}

// The file list shows files alone, so the reports on folders and on skipped entries are accepted
// and ignored.
void BackupSelectionController::OnDirectory(const char*, TFoundFile*, int, bool*) {}

void BackupSelectionController::OnSkippedEntry(const char*, bool, int, int, bool*) {}

void BackupSelectionController::FlushFoundFiles() {
  // A folder whose file count is an exact multiple of the batch size has nothing left at the end,
  // and no empty event is sent for it.
  if (foundFiles_.GetCount() == 0) return;
  view_->AddFiles(foundFiles_);
  foundFiles_.RemoveAll(true);
}

// ---- Clicks ----------------------------------------------------------------------------

void BackupSelectionController::OnNodeChecked(int nodeID) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  // State 0 marks nodes that cannot be ticked, such as groups and users.
  if (node == nullptr || node->checkState == 0) return;
  // Taken before the job changes. It is the state of the selected node, which a click on a
  // different node can alter too, for instance when that node is its parent.
  const int before = GetSelectedCheckState();
  bool changed = true;
  switch (node->checkState) {
    case kCheckNotBackedUp:
      oracle_->SetBackupOptions(node->path, kIncludeAllFiles, true);
      break;
    case kCheckBackupBelow:
      // Without subfolders, so the backup folders below stay as they are.
      oracle_->SetBackupOptions(node->path, kIncludeAllFiles, false);
      break;
    case kCheckIncludedFully:
    case kCheckIncludedPartly:
      // The folder is covered by an entry further up, so it has no entry of its own to remove; it
      // has to be recorded as an exception instead.
      oracle_->ExcludeFolder(node->path);
      break;
    case kCheckExcludedByName:
      oracle_->UnexcludeFolder(node->path);
      break;
    case kCheckExcludedByWildcard:
      // The cause is a rule on a parent folder, which a tick here must not change. The job stays
      // as it is and the user is told where to look.
      view_->DisplayErrorMessage(kWildcardFolderMessage, kUnableToAddFolder);
      changed = false;
      break;
    case kCheckExcludedParent:
      view_->DisplayErrorMessage(kParentFolderMessage, kUnableToAddFolder);
      changed = false;
      break;
    case kCheckBackupAllFiles:
    case kCheckBackupWithOptions:
      // Here the folder has its own entry, and a second click takes the backup off again.
      oracle_->SetBackupOptions(node->path, kFolderNotBackedUp, false);
      break;
    default:
      changed = false;
      break;
  }
  // Goes down as well as up, because the folders below take their state from this one.
  if (changed) RefreshCheckStates(node, true);
  const int after = GetSelectedCheckState();
  if (after != before) OnSelectedNodeChanged(nodeID, true);
  // Asked of the drive that was checked: the selected node may be another.
  if (node->isDrive && node->checkState == kCheckBackupAllFiles) {
    view_->DisplayErrorMessage(kEntireDriveMessage, kEntireDriveTitle);
  }
}

void BackupSelectionController::OnFileChecked(const char* filename) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(selectedNodeID_);
  SelectedFile* file = local_.FindFile(filename);
  // Selecting a group keeps the last folder's file list; a tick on it must
  // not make the group's empty path a backup folder.
  if (node == nullptr || node->type != kNodeFolder || file == nullptr) return;
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle_->FindDirectoryForPath(node->path, notExact);
  // Exclusions are kept by full path, lists of files by bare name, so the cases below pass one or
  // the other.
  const CStr filePath = JoinPathWithSeparator(node->path, filename, false);
  switch (file->checkState) {
    case kIncluded:
      if (directory == nullptr) OV_THROW(xAssertFailed, "NULL != backupDir");
      // In an entry that lists its files, leaving a file out means taking it off the list. In
      // other entries everything matching is backed up, so the file needs an exclusion of its own.
      if (directory->includeType.GetValue() == listOfFiles) {
        oracle_->RemoveFileFromListOfFiles(filename, directory);
        view_->SetFileCheckState(filename, kExcludedNotInFileList);
      } else {
        oracle_->ExcludeFileFromBackup(filePath, directory);
        view_->SetFileCheckState(filename, kExcludedByName);
      }
      break;
    case kExcludedFolderNotBackedUp:
      // Ticking a file in a folder that is not backed up creates an entry for just that file,
      // without subfolders. The entry must exist before the name can be added to it.
      directory = oracle_->SetBackupOptions(node->path, listOfFiles, false);
      oracle_->AddFileToListOfFiles(filename, directory);
      view_->SetFileCheckState(filename, kIncluded);
      // The folder has gained an entry, so its options panel changes. The file list is not read
      // again, as the file's own row was set just above.
      OnSelectedNodeChanged(selectedNodeID_, false);
      break;
    case kExcludedNotInFileList:
      // This state makes sense only with an entry that lists its files. If the row and the job
      // disagree, it is better to throw than to put a name into an entry of another kind.
      if (directory == nullptr || directory->includeType.GetValue() != listOfFiles) {
        OV_THROW(xAssertFailed, "NULL != backupDir && backupDir->includeType.value == listOfFiles");
      }
      oracle_->AddFileToListOfFiles(filename, directory);
      view_->SetFileCheckState(filename, kIncluded);
      break;
    case kExcludedByName:
      if (directory == nullptr) OV_THROW(xAssertFailed, "backupDir");
      oracle_->UnexcludeFileFromBackup(filePath, directory);
      view_->SetFileCheckState(filename, kIncluded);
      break;
    case kExcludedByWildcard:
      view_->DisplayErrorMessage(kWildcardFileMessage, kUnableToAddFile);
      break;
    case kExcludedFileType:
      view_->DisplayErrorMessage(kFileTypeMessage, kUnableToAddFile);
      break;
    case kExcludedParentFolder:
      view_->DisplayErrorMessage(kParentFolderFileMessage, kUnableToAddFile);
      break;
    default:
      break;
  }
  // Also runs after the messages above, where the job did not change; RefreshCheckState then finds
  // no difference and sends nothing.
  RefreshCheckStates(node, true);
}

void BackupSelectionController::OnFileTypeChecked(const char* typeName) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(selectedNodeID_);
  if (node == nullptr || node->type != kNodeFolder || typeName == nullptr) return;
  const int state = local_.GetFileTypeState(typeName);
  bool notExact = false;
  BackupDirectoryConfig* directory = oracle_->FindDirectoryForPath(node->path, notExact);
  // The types of a folder covered from above belong to the parent's entry, and editing them here
  // would change the parent's backup.
  if (directory == nullptr || notExact) return;
  switch (state) {
    case kFileTypeChecked:
      // Types are kept in the same list of the entry that holds file names in a listOfFiles entry;
      // the include type decides how the list is read.
      oracle_->RemoveFileFromListOfFiles(typeName, directory);
      view_->UpdateFileTypeChecked(typeName, kFileTypeNotChecked);
      break;
    case kFileTypeNotChecked:
      oracle_->AddFileToListOfFiles(typeName, directory);
      if (IsFileTypeGroupKey(typeName)) {
        // The group stands for its extensions from now on.
        std::unique_ptr<TamberStringArray> extensions(GetExtensionsForFileGroup(GetFileTypeGroupIndex(typeName)));
        // Single extensions the group covers are taken off the list. If two of a group's three
        // were ticked before, the group key alone remains, so unticking the group later leaves
        // neither of them behind.
        for (int i = 0; i < extensions->GetCount(); ++i) {
          oracle_->RemoveFileFromListOfFiles(*extensions->GetAt(i), directory);
        }
      }
      view_->UpdateFileTypeChecked(typeName, kFileTypeChecked);
      break;
    case kFileTypeCheckedByGroup:
      view_->DisplayErrorMessage(
          CStr::FromFormat("This file type is selected because you have selected %s, it cannot be unchecked by itself",
                           GetFileGroupName(GetFileGroupForName(typeName))),
          "Unable to uncheck");
      break;
    default:
      break;
  }
  // A different set of types changes which files are included, so their states in the file list
  // are worked out anew.
  RefreshFileList(node->path, directory);
}

void BackupSelectionController::OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  if (node == nullptr || node->type != kNodeFolder) return;
  oracle_->SetBackupOptions(node->path, includeType, includeSubdirs);
  // The order matters: the job is changed first, the states are derived from it, and the options
  // panel is then chosen from those states.
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnFolderExcludedChanged(int nodeID, bool excluded) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  if (node == nullptr || node->type != kNodeFolder) return;
  // Uses the same two oracle calls as a click in the tree, but the wanted result comes from the
  // dialog instead of being derived from the current state.
  if (excluded) {
    oracle_->ExcludeFolder(node->path);
  } else {
    oracle_->UnexcludeFolder(node->path);
  }
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::OnBackupAdvancedOptionsChanged(int nodeID, const char* remotePath,
                                                               const TamberStringArray& folderWildcards,
                                                               const TamberStringArray& fileWildcards,
                                                               bool backupUnchanged) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  if (node == nullptr || node->type != kNodeFolder) return;
  BackupDirectoryConfig* directory =
      oracle_->SetBackupAdvancedOptions(node->path, remotePath, folderWildcards, fileWildcards, backupUnchanged);
  RefreshFileList(node->path, directory);
  RefreshCheckStates(node, true);
  OnSelectedNodeChanged(nodeID, true);
}

void BackupSelectionController::GetBackupAdvancedOptions(int nodeID, CStr& remotePath,
                                                         TamberStringArray& folderWildcards,
                                                         TamberStringArray& fileWildcards, bool& backupUnchanged) {
  RequireInit();
  SelectionTreeNode* node = local_.GetNode(nodeID);
  // Leaves the output arguments untouched when the node is not a folder, so the caller has to give
  // them sensible values beforehand.
  if (node == nullptr || node->type != kNodeFolder) return;
  oracle_->GetBackupAdvancedOptions(node->path, remotePath, folderWildcards, fileWildcards, backupUnchanged);
}

void BackupSelectionController::AddNetworkShare(const char*, const char*, const char*) {
  // Throws before anything is touched, so the job stays as it was.
  OV_THROW(xNotSupported, kShareLoginsNotOffered);
}

void BackupSelectionController::UpdateNetworkShare(const char*, const char*, const char*) {
  OV_THROW(xNotSupported, kShareLoginsNotOffered);
}

CommonFolderList* BackupSelectionController::GetPlatformCommonFoldersList(const char* user) {
  // The leading :: is needed: inside the class the member of the same name hides the free
  // function. Init is not required, and before it reader_ is still what the constructor was given.
  // The caller owns the list.
  return ::GetPlatformCommonFoldersList(user != nullptr ? user : "", reader_);
}

// ---- Finding a path --------------------------------------------------------------------

SelectionTreeNode* BackupSelectionController::FindNodeForPath(const char* path, int nodeID) {
  // Walks down from the given node, opening each level on the way. For "/home/ann/Music/Live" a
  // child "/home/ann/Music" matches with 15 of 20 characters; it is opened, and its child "Live"
  // matches with all 20 and is returned. When no child leads further the result is null, even if
  // part of the path was found, and the nodes opened so far stay open.
  SelectionTreeNode* node = local_.GetNode(nodeID);
  while (node != nullptr) {
    ExpandNode(node, true);
    SelectionTreeNode* next = nullptr;
    for (SelectionTreeNode* child = node->children.GetFirst(); child != nullptr; child = node->children.GetNext(child)) {
      if (child->path.NotEmpty() && IsSameOrBelow(child->path, path)) {
        next = child;
        // The loop is left before GetNext has run to the end, so the list's iteration is ended by
        // hand.
        node->children.EndIteration();
        break;
      }
    }
    // The child is already known to be the path or a folder above it, so equal length means it is
    // the path itself.
    if (next == nullptr || next->path.Len() == static_cast<int>(std::strlen(path))) return next;
    node = next;
  }
  return nullptr;
}

void BackupSelectionController::ExpandPath(const char* path) {
  RequireInit();
  if (path == nullptr || path[0] == 0) return;
  // A folder can appear in more than one group, so the narrower groups are tried first and the
  // whole drives last.
  SelectionTreeNode* found = FindNodeForPath(path, ownFoldersNode_);
  if (found == nullptr && canShowOtherUsers_) {
    SelectionTreeNode* users = local_.GetNode(otherUsersNode_);
    // Users not added yet come without placeholders here, since the search below opens them; those
    // that do not hold the path are set back to a placeholder afterwards. A null node is ignored
    // by ExpandNode, so the test can follow.
    ExpandNode(users, false);
    if (users != nullptr) {
      std::vector<int> userNodes;
      for (SelectionTreeNode* u = users->children.GetFirst(); u != nullptr; u = users->children.GetNext(u)) {
        // Ids are gathered first, so the walk over the list is over before the searches begin to
        // open and change nodes.
        userNodes.push_back(u->nodeID);
      }
      // Stays -1 when no user holds the path, and the last loop then collapses all of them.
      int holder = -1;
      for (int userNode : userNodes) {
        found = FindNodeForPath(path, userNode);
        if (found != nullptr) {
          holder = userNode;
          break;
        }
      }
      for (int userNode : userNodes) {
        if (userNode != holder) view_->CollapseToPlaceholder(userNode);
      }
    }
  }
  if (found == nullptr && publicFoldersNode_ >= 0) found = FindNodeForPath(path, publicFoldersNode_);
  // Searching another group collapses the one before it, along with the nodes in it. The null
  // tests thus also protect found: once it is set, no further search may run.
  if (found == nullptr) found = FindNodeForPath(path, allFoldersNode_);
  if (found != nullptr) view_->SelectTreeNode(found->nodeID);
}

// ---- Counting --------------------------------------------------------------------------

void BackupSelectionController::ThinkBackground() {
  if (oracle_ == nullptr || view_ == nullptr) return;
  const int seen = oracle_->GetFilesSeen();
  // The number of files seen serves as the sign of progress. While it stands still, a poll queues
  // no type events.
  if (seen == filesSeen_) return;
  filesSeen_ = seen;
  oracle_->ForEachTypeCount(
      [](FileTypeCounts* entry, void* context) {
        auto* view = static_cast<IBackupSelectionView*>(context);
        view->UpdateFileTypeCount(entry->name, static_cast<int>(entry->count), entry->size, &entry->extensions);
        // Only ticks that come from a group are sent here, since the count finds them out. Direct
        // ticks are sent when the folder is selected or the type is clicked.
        if (entry->state == kFileTypeCheckedByGroup) view->UpdateFileTypeChecked(entry->name, kFileTypeCheckedByGroup);
        return true;
      },
      view_.get());
}

// ---- XML-RPC -------------------------------------------------------------------------------

int BackupSelectionController::CreateFromCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                              TXRMethodResponse* response, TXRRegisterCallableHook registerCallable,
                                              const char* readerSID) {
  (void)call;
  // Only the reader is known at this point; the job and the user come with the later Init call,
  // which the caller addresses to the handle in this answer.
  return RegisterAndAnswerHandle(dispatcher, std::make_unique<BackupSelectionController>(readerSID),
                                 registerCallable, response);
}

void BackupSelectionController::HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                                 TXRMethodResponse* response) {
  const CStr& method = call->GetMethodName();
  // Turns an array parameter into a list owned by the caller. Where the result is dereferenced
  // inside an argument list, the temporary lives until that whole call has returned.
  auto strings = [call](const char* name) {
    auto list = std::make_unique<TamberStringArray>(50, 25);
    std::unique_ptr<TXRValue> value(call->GetParamValue(name));
    value->ToStringArray(*list);
    return list;
  };
  if (method.Equals("backupsel.Think")) {
    // Runs before the events are taken, so fresh counts can leave with the same answer. Other
    // methods return no events themselves; what they queued in remote_ is fetched here.
    ThinkBackground();
    response->AddParamRaw("events", remote_.DequeueEvents(kEventsPerThink));
  } else if (method.Equals("backupsel.Init")) {
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(call->GetParamString("configuration"), nullptr, 0));
    const CStr systemUsername = call->GetParamString("systemUsername");
    // The mount paths come as one string: "/mnt/a|/mnt/b" gives two entries.
    std::unique_ptr<TamberStringArray> mounts(call->GetParamString("mountPaths").Split("|", true));
    // Passes the queueing view, so everything shown from now on ends up in the events a Think call
    // returns. Both released pointers belong to Init from here.
    Init(&remote_, job.release(), mounts.release(), systemUsername);
  } else if (method.Equals("backupsel.CreateBackupJobConfig")) {
    std::unique_ptr<BackupJobConfig> job(CreateBackupJobConfig());
    response->AddParam("configuration", job->ToXML());
  } else if (method.Equals("backupsel.ExpandPlaceholderParent")) {
    ExpandPlaceholderParent(call->GetParamInt("nodeID"));
  } else if (method.Equals("backupsel.ExpandPath")) {
    ExpandPath(call->GetParamString("path"));
  } else if (method.Equals("backupsel.OnSelectedNodeChanged")) {
    // The monitor has always spelt the parameter this way.
    OnSelectedNodeChanged(call->GetParamInt("nodeID"), call->GetParamBool("resfreshFileList"));
  } else if (method.Equals("backupsel.OnNodeChecked")) {
    OnNodeChecked(call->GetParamInt("nodeID"));
  } else if (method.Equals("backupsel.OnFileChecked")) {
    OnFileChecked(call->GetParamString("filename"));
  } else if (method.Equals("backupsel.OnFileTypeChecked")) {
    // The name of the type travels in the parameter "filename", as for a file click.
    OnFileTypeChecked(call->GetParamString("filename"));
  } else if (method.Equals("backupsel.OnBackupOptionsChanged")) {
    OnBackupOptionsChanged(call->GetParamInt("nodeID"), call->GetParamInt("includeType"),
                           call->GetParamBool("includeSubdirs"));
  } else if (method.Equals("backupsel.OnBackupAdvancedOptionsChanged")) {
    OnBackupAdvancedOptionsChanged(call->GetParamInt("nodeID"), call->GetParamString("path"),
                                   *strings("folderWildcards"), *strings("fileWildcards"),
                                   call->GetParamBool("backupUnchanged"));
  } else if (method.Equals("backupsel.OnFolderExcludedChanged")) {
    OnFolderExcludedChanged(call->GetParamInt("nodeID"), call->GetParamBool("excluded"));
  } else if (method.Equals("backupsel.AddNetworkShare")) {
    AddNetworkShare(call->GetParamString("path"), call->GetParamString("username"), call->GetParamString("password"));
  } else if (method.Equals("backupsel.UpdateNetworkShare")) {
    UpdateNetworkShare(call->GetParamString("path"), call->GetParamString("username"),
                       call->GetParamString("password"));
  } else if (method.Equals("backupsel.GetBackupAdvancedOptions")) {
    CStr remotePath;
    TamberStringArray folderWildcards(50, 25);
    TamberStringArray fileWildcards(50, 25);
    // Together with the empty values above, this is the answer for a node that is not a folder, as
    // the method then leaves its arguments alone.
    bool backupUnchanged = false;
    GetBackupAdvancedOptions(call->GetParamInt("nodeID"), remotePath, folderWildcards, fileWildcards, backupUnchanged);
    response->AddParam("path", remotePath);
    response->AddParamValue("folderWildcards", TXRValue(folderWildcards));
    response->AddParamValue("fileWildcards", TXRValue(fileWildcards));
    response->AddParamBool("backupUnchanged", backupUnchanged);
  } else if (method.Equals("backupsel.GetPlatformCommonFoldersList")) {
    std::unique_ptr<CommonFolderList> folders(GetPlatformCommonFoldersList(call->GetParamString("username")));
    CStr out;
    TXRSerializer writer(&out);
    // The array is written even when there are no folders, so the dialog gets an empty list rather
    // than a missing parameter.
    writer.BeginArray();
    for (int i = 0; i < folders->GetCount(); ++i) {
      const CommonFolderInfo* folder = folders->GetAt(i);
      writer.BeginValue();
      writer.BeginStruct();
      writer.WriteStringMember("displayName", folder->displayName);
      writer.WriteStringMember("path", folder->path);
      writer.WriteIntMember("ftype", folder->ftype);
      writer.EndStruct();
      writer.EndValue();
    }
    writer.EndArray();
    response->AddParamRaw("folders", out);
  } else if (method.Equals("backupsel.Delete")) {
    // The deletion is put off because this object is still running the call; destroying it here
    // would pull it away from under its own method.
    RequestTXRDeferredDelete(dispatcher, this);
  } else {
    OV_THROW_FORMAT(xMethodNotFound, "Method %s not found", static_cast<const char*>(method));
  }
}
