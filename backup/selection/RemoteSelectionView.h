// RemoteSelectionView: the selection view of a monitor in another process.
// Every operation becomes an event "<event type="OPERATION">PAYLOAD</event>"
// in the view's own queue, which "backupsel.Think" hands to the monitor; the
// monitor replays the events on its dialog with ReplayEvents.
//
// Payloads are XML-RPC values: a struct (members "nodeID", "checkState",
// ...; texts XML-encoded, 64-bit numbers as "_i8:" strings), a decimal
// number, or nothing. Readers find struct members by name.
//
// Thread rule: the operations run on the controller's current call; the
// queue has its own lock, so the poll may dequeue meanwhile.
#pragma once

#include "backup/selection/IBackupSelectionView.h"
#include "rpc/SimpleEventQueue.h"

class TXMLElement;

class RemoteSelectionView : public IBackupSelectionView, public SimpleEventQueue {
 public:
  // A queue without byte limit: the dialog must see every change, and the
  // controller's events come only from the monitor's own calls.
  RemoteSelectionView();
  ~RemoteSelectionView() override;

  int AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path,
                        bool placeholder, int checkState, int folderType,
                        const char* data) override;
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
  void UpdateFileTypeCount(const char* filename, int count, int64 size,
                           const TamberStringArray* list) override;
  void UpdateFileTypeChecked(const char* filename, int checkState) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char* message, const char* name) override;

  // ---- The monitor's side ----
  // Calls view for one "event" element, by its "type" attribute. Throws 87
  // "event %s unknown" for another type, 10 or 87 for a payload that lacks
  // a struct or a member or holds a value of another kind, 105 for a
  // missing member and 115 for a member of another type; what the view
  // throws passes through.
  static void ReplayEvent(const TXMLElement* event, IBackupSelectionView& view);
  // ReplayEvent for every child of the element that holds the events (the
  // "events" value of a "backupsel.Think" answer), in order. The first
  // failure ends the replay and passes on: the events before it have been
  // replayed, those after it are not.
  static void ReplayEvents(const TXMLElement* events, IBackupSelectionView& view);
};
