// OVMBackupSelectionDialog: the modal dialog in which the user chooses what
// one backup job saves: folders in a tree with check boxes, the options of
// the selected folder, file types, single files and network shares.
//
// The selection itself lives in the service, in a backup-selection
// controller reached through BackupSelectionProxy: the dialog reports every
// user action with one call and shows what the controller answers through
// the view operations below. A worker thread ("BackupSelectionDialogThink")
// fetches the controller's answers; a 100 ms timer applies them on the GUI
// thread, in arrival order. After OK the opener takes a new job from
// GetBackupJobConfig; the job given to Init is never changed.
//
// Failures: a failed fetch or apply of the controller's answers ends the
// dialog with wxID_CANCEL; a taken-over service (110) or a lost one (109,
// 134) is reported to the application, any other failure is shown. The
// tree lookups throw OVException 89 (xAssertFailed) on a broken
// precondition.
//
// Thread rule: GUI thread for everything but the worker's wait and fetch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include "backup/selection/IBackupSelectionView.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "monitor/dialogs/CheckTreeCtrl.h"
#include "monitor/dialogs/OVMSelectionComponents.h"
#include "monitor/dialogs/SelectionThinkCycle.h"

class BackupJobConfig;
class ChildFolderPanel;
class ExcludedFolderPanel;
class FileTypesList;
class GenericConfiguration;
class IBackupSelectionController;
class InformationPanel;
class OVException;
class OVManagerProxy;
class SelectedFileList;
class TamberStringArray;
class wxBoxSizer;
class wxStaticText;

class OVMBackupSelectionDialog : public wxDialog,
                                 public IBackupSelectionView,
                                 public BackupSelectionPanelHost,
                                 private AsyncThread {
 public:
  static constexpr int kTreeId = 10055;
  static constexpr int kThinkTimerId = 10078;
  static constexpr int kSelectedFilesId = 10119;
  static constexpr int kFileTypesId = 10127;
  static constexpr const char* kPlaceholderLabel = "/--PLACEHOLDER--/";

  OVMBackupSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                           const wxSize& size, long style, const wxString& name);
  // Stops the worker, stores the expanded top-level node, the column widths
  // and the window state, releases the controller.
  ~OVMBackupSelectionDialog() override;

  // Where the dialog keeps its window state and the expanded top-level
  // node; the application's settings unless set before Init (borrowed).
  void SetSettingsStore(GenericConfiguration* settings) { settings_ = settings; }
  // What a failed think step tells the application: another monitor took
  // the service over (110), the service is gone (109, 134). The
  // application's session unless set.
  void SetServiceLossHandlers(std::function<void()> clientReplaced, std::function<void()> connectionLost);

  // Builds the dialog for job (borrowed; it must belong to an online disk)
  // on a new selection controller in the service and starts the think
  // cycle. manager is borrowed. Throws what the controller's creation and
  // "backupsel.Init" throw.
  void Init(OVManagerProxy* manager, BackupJobConfig* job);
  // The same with a given controller (owned from now on) and the source of
  // the failures it only logs.
  void InitWithController(OVManagerProxy* manager, BackupJobConfig* job,
                          std::unique_ptr<IBackupSelectionController> controller,
                          std::function<std::unique_ptr<OVException>()> takeFailure);
  // A UTF-8 folder to open and select instead of the remembered top-level
  // node.
  void SetInitialPath(const char* path) { initialPath_ = path != nullptr ? path : ""; }
  // A new job (owned by the caller) holding the selection; after OK.
  BackupJobConfig* GetBackupJobConfig();

  // BackupSelectionPanelHost.
  int GetSelectedNodeID() override;
  void WakeThinkThread() override;
  std::unique_ptr<OVException> TakeControllerFailure() override;

  // IBackupSelectionView.
  int AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path, bool placeholder,
                        int checkState, int folderType, const char* data) override;
  void AddFile(const char* filename, int64 size, int checkState) override;
  void AddFiles(TFoundBackupFileList& files) override;
  void ExpandDefaultTreeNode() override;
  void SelectTreeNode(int nodeID) override;
  void SetBackupView(int view) override;
  void SetBackupOptionsExcludedReason(int reason) override;
  void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) override;
  void SetBackupOptionsExcludeFolder(bool excluded) override;
  void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override;
  void CollapseToPlaceholder(int nodeID) override;
  void SetFolderTreeNodeCheckState(int nodeID, int checkState) override;
  void SetFileCheckState(const char* filename, int checkState) override;
  void UpdateFileTypeCount(const char* filename, int count, int64 size, const TamberStringArray* list) override;
  void UpdateFileTypeChecked(const char* filename, int checkState) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char* message, const char* name) override;

  // Tree lookups.
  FolderTreeNode* GetTreeNodeData(const wxTreeItemId& node);
  FolderTreeNode* GetSelectedTreeNodeData();
  bool HasPlaceholderChild(const wxTreeItemId& item);
  bool IsNetworkShareNodeSelected();
  void SaveNetworkShareCredentials(const char* username, const char* password);
  void ForgetSubtreeNodes(const wxTreeItemId& item);
  // The node of nodeID; null when the dialog holds none.
  FolderTreeNode* FindNode(int nodeID) { return folderTreeNodes_.Lookup(nodeID); }

  // The foreground think step, as the timer runs it.
  void ThinkForegroundStep();
  SelectionThinkPacer& pacer() { return pacer_; }
  int servicePlatform() const { return servicePlatform_; }
  bool fileTypesShown() const { return fileTypesShown_; }
  wxWindow* currentPanel() const { return currentPanel_; }

  // The controls, for the dialog's owner and its tests.
  CheckTreeCtrl* tree = nullptr;
  SelectedFileList* selectedFiles = nullptr;
  FileTypesList* fileTypes = nullptr;
  wxStaticText* fileTypesHeading = nullptr;
  BackupSelectionPanel* optionsPanel = nullptr;
  InformationPanel* informationPanel = nullptr;
  ChildFolderPanel* childFolderPanel = nullptr;
  ExcludedFolderPanel* excludedFolderPanel = nullptr;
  wxWindow* addSharePanel = nullptr;
  wxWindow* shareLoginPanel = nullptr;

 private:
  int ExecuteAsyncThread() override;
  void BuildControls(int bucketID, int backupJobType);
  void BuildSharePanels();
  void InsertFolderSorted(const wxTreeItemId& parent, const wxString& label, int image, FolderTreeNode* node);
  void ShowFileTypes(bool show);
  // A failed think step, on the GUI thread.
  void OnThinkFailed(const OVException& failure);

  void OnTreeExpanding(wxTreeEvent& event);
  void OnTreeSelChanged(wxTreeEvent& event);
  void OnTreeSelChanging(wxTreeEvent& event);
  void OnTreeCheckClicked(wxTreeEvent& event);
  void OnFileChecked(wxListEvent& event);
  void OnFileTypeChecked(wxListEvent& event);
  void OnBackupOptionChanged(wxCommandEvent& event);
  void OnFolderExcludedChanged(wxCommandEvent& event);
  void OnThinkTimer(wxTimerEvent& event);
  void OnAddNetworkShare(wxCommandEvent& event);
  void OnUpdateNetworkShare(wxCommandEvent& event);
  bool TryAddNetworkShare(const CStr& path, CStr& username, const CStr& password);
  bool ShareLoginModified();
  CStr ShareLoginUsername();
  CStr ShareLoginPassword();

  OVManagerProxy* manager_ = nullptr;
  int servicePlatform_ = 0;
  std::unique_ptr<IBackupSelectionController> controller_;
  std::function<std::unique_ptr<OVException>()> takeFailure_;
  CStr initialPath_;
  GenericConfiguration* settings_ = nullptr;
  std::function<void()> clientReplaced_;
  std::function<void()> connectionLost_;

  wxBoxSizer* topSizer_ = nullptr;
  wxBoxSizer* optionsSizer_ = nullptr;
  wxBoxSizer* fileTypesSizer_ = nullptr;
  wxBoxSizer* selectedFilesSizer_ = nullptr;
  wxWindow* currentPanel_ = nullptr;
  FolderImageSet images_;

  wxTimer thinkTimer_;
  bool inThinkTimer_ = false;
  ThinkSemaphore thinkSemaphore_;
  SelectionThinkPacer pacer_{thinkSemaphore_};
  bool fileTypesShown_ = false;
  bool threadStarted_ = false;
  wxTreeItemId ownFoldersItem_;
  wxTreeItemId otherUsersItem_;
  wxTreeItemId publicFoldersItem_;
  wxTreeItemId allFoldersItem_;
  FolderTreeNodeHash folderTreeNodes_;
};
