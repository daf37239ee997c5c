// A selection view that writes down every call it receives, one line per
// call with all its arguments, so that two views can be compared call for
// call: the calls a model made and the calls the monitor replays from the
// events.
#pragma once

#include <string>
#include <vector>

#include "backup/selection/IBackupSelectionView.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "foundation/strings/TamberStringArray.h"

namespace testenv {

class RecordingSelectionView : public IBackupSelectionView {
 public:
  std::vector<std::string> calls;

  int AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path,
                        bool placeholder, int checkState, int folderType, const char* data) override {
    Add("AddFolderTreeNode", {N(nodeID), N(parent), N(type), T(name), T(path), N(placeholder), N(checkState),
                              N(folderType), T(data)});
    return nodeID;
  }
  void AddFile(const char* filename, int64 size, int checkState) override {
    Add("AddFile", {T(filename), std::to_string(size), N(checkState)});
  }
  void AddFiles(TFoundBackupFileList& files) override {
    std::vector<std::string> args;
    for (TFoundBackupFile* f = files.GetFirst(); f != nullptr; f = files.GetNext(f)) {
      args.push_back(T(f->filename) + ":" + std::to_string(f->size) + ":" + N(f->checkState));
    }
    Add("AddFiles", args);
  }
  void ExpandDefaultTreeNode() override { Add("ExpandDefaultTreeNode", {}); }
  void SelectTreeNode(int nodeID) override { Add("SelectTreeNode", {N(nodeID)}); }
  void SetBackupView(int view) override { Add("SetBackupView", {N(view)}); }
  void SetBackupOptionsExcludedReason(int reason) override { Add("SetBackupOptionsExcludedReason", {N(reason)}); }
  void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) override {
    Add("SetBackupOptionsIncludeType", {N(includeType), N(includeSubdirs)});
  }
  void SetBackupOptionsExcludeFolder(bool excluded) override { Add("SetBackupOptionsExcludeFolder", {N(excluded)}); }
  void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override {
    Add("SetBackupOptionsNetworkShareLogin", {T(username), T(password)});
  }
  void CollapseToPlaceholder(int nodeID) override { Add("CollapseToPlaceholder", {N(nodeID)}); }
  void SetFolderTreeNodeCheckState(int nodeID, int checkState) override {
    Add("SetFolderTreeNodeCheckState", {N(nodeID), N(checkState)});
  }
  void SetFileCheckState(const char* filename, int checkState) override {
    Add("SetFileCheckState", {T(filename), N(checkState)});
  }
  void UpdateFileTypeCount(const char* filename, int count, int64 size, const TamberStringArray* list) override {
    std::vector<std::string> args{T(filename), N(count), std::to_string(size)};
    // A missing list and an empty one read the same on the monitor's side.
    for (int i = 0; list != nullptr && i < list->GetCount(); ++i) args.push_back(T(*list->GetAt(i)));
    Add("UpdateFileTypeCount", args);
  }
  void UpdateFileTypeChecked(const char* filename, int checkState) override {
    Add("UpdateFileTypeChecked", {T(filename), N(checkState)});
  }
  void ClearFileList() override { Add("ClearFileList", {}); }
  void ClearTypesList() override { Add("ClearTypesList", {}); }
  void DisplayErrorMessage(const char* message, const char* name) override {
    Add("DisplayErrorMessage", {T(message), T(name)});
  }

  // The calls of one operation, in order.
  std::vector<std::string> Named(const std::string& operation) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.compare(0, operation.size() + 1, operation + "(") == 0) out.push_back(call);
    }
    return out;
  }

 private:
  static std::string N(int64 value) { return std::to_string(value); }
  // A null text reads as empty on the monitor's side, as it is sent.
  static std::string T(const char* text) { return std::string("\"") + (text != nullptr ? text : "") + "\""; }
  void Add(const char* operation, const std::vector<std::string>& args) {
    std::string line = std::string(operation) + "(";
    for (size_t i = 0; i < args.size(); ++i) line += (i > 0 ? ", " : "") + args[i];
    calls.push_back(line + ")");
  }
};

}  // namespace testenv
