/*
 * Carries view calls to another process as queued text events and turns such events back into
 * calls. Each operation writes its arguments into a payload and passes it, with the operation's
 * name, to QueueEvent; ReplayEvent finds the branch for that name, reads the payload and calls the
 * same operation on the view it is given. The type names are shared constants, but the struct
 * member names are repeated as literals in both halves, so a name or payload form changed in one
 * half must change in the other as well.
 */
#include "backup/selection/RemoteSelectionView.h"

#include <memory>

#include "backup/selection/TFoundBackupFileList.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"

namespace {

// The event types, named after the view operations.
constexpr const char* kAddFolderTreeNode = "AddFolderTreeNode";
constexpr const char* kAddFile = "AddFile";
constexpr const char* kAddFiles = "AddFiles";
constexpr const char* kExpandDefaultTreeNode = "ExpandDefaultTreeNode";
constexpr const char* kSelectTreeNode = "SelectTreeNode";
constexpr const char* kSetBackupView = "SetBackupView";
constexpr const char* kSetBackupOptionsExcludedReason = "SetBackupOptionsExcludedReason";
constexpr const char* kSetBackupOptionsIncludeType = "SetBackupOptionsIncludeType";
constexpr const char* kSetBackupOptionsExcludeFolder = "SetBackupOptionsExcludeFolder";
constexpr const char* kSetBackupOptionsNetworkShareLogin = "SetBackupOptionsNetworkShareLogin";
constexpr const char* kCollapseToPlaceholder = "CollapseToPlaceholder";
constexpr const char* kSetFolderTreeNodeCheckState = "SetFolderTreeNodeCheckState";
constexpr const char* kSetFileCheckState = "SetFileCheckState";
constexpr const char* kUpdateFileTypeCount = "UpdateFileTypeCount";
constexpr const char* kUpdateFileTypeChecked = "UpdateFileTypeChecked";
constexpr const char* kClearFileList = "ClearFileList";
constexpr const char* kClearTypesList = "ClearTypesList";
constexpr const char* kDisplayErrorMessage = "DisplayErrorMessage";

// A struct payload written member by member: the readers of AddFolderTreeNode
// and AddFile rely on the member order, which TXRStruct (hashed) would not keep.
class StructPayload {
 public:
  // Opens the struct that Finish closes; the calls between them append one member each to text_
  // and return the object, so that a payload can be built within one expression.
  StructPayload() : writer_(&text_) { writer_.BeginStruct(); }
  StructPayload& Int(const char* name, int value) {
    writer_.WriteIntMember(name, value);
    return *this;
  }
  StructPayload& Int64(const char* name, int64 value) {
    writer_.WriteInt64Member(name, value);
    return *this;
  }
  StructPayload& Bool(const char* name, bool value) {
    writer_.WriteBoolMember(name, value);
    return *this;
  }
  StructPayload& String(const char* name, const char* value) {
    // A null text is sent as an empty one, so the member is always present; the replaying side
    // cannot tell the two apart.
    writer_.WriteStringMember(name, value != nullptr ? value : "");
    return *this;
  }
  StructPayload& Strings(const char* name, const TamberStringArray* values) {
    // The member is written even for a null list, as an empty array, because the replay looks up
    // "list" in every UpdateFileTypeCount event.
    writer_.BeginMember(name);
    writer_.BeginArray();
    for (int i = 0; values != nullptr && i < values->GetCount(); ++i) writer_.WriteString(*values->GetAt(i), true);
    writer_.EndArray();
    writer_.EndMember();
    return *this;
  }
  // Closes the struct, so call it once and last. The result refers to text_ inside this object:
  // with a temporary payload it lives until the end of the full expression, which is long enough
  // for a QueueEvent call but not for a reference kept afterwards.
  const CStr& Finish() {
    writer_.EndStruct();
    return text_;
  }

 private:
  // Declared before writer_, which is constructed with its address; members are constructed in
  // declaration order.
  CStr text_;
  TXRSerializer writer_;
};

// The form for operations with a single number: the event's text is the bare number, which
// ReadDecimal parses on the other side.
CStr Decimal(int value) { return CStr::FromFormat("%d", value); }

// The "struct" child of an event, read whole.
void ReadStruct(const TXMLElement* event, TXRStruct& out) {
  const TXMLElement* element = event->FindChild("struct");
  // The message carries the event type, since one reader serves many operations and the type tells
  // which payload was malformed.
  if (element == nullptr) OV_THROW_FORMAT(xXMLParseFailed, "event %s without struct", event->GetAttribute("type", ""));
  out.DeserializeFrom(element);
}

// Reads the text of the event element itself, not of a child, so it fits only events queued with
// Decimal.
int ReadDecimal(const TXMLElement* event) { return TXRValue::ParseInt(event->GetText()); }

}  // namespace

RemoteSelectionView::RemoteSelectionView() : SimpleEventQueue(0) {}

RemoteSelectionView::~RemoteSelectionView() = default;

// Queues all nine arguments as members named like the parameters; ReplayEvent looks each of them
// up again by that name.
int RemoteSelectionView::AddFolderTreeNode(int nodeID, int parent, int type, const char* name,
                                           const char* path, bool placeholder, int checkState,
                                           int folderType, const char* data) {
  QueueEvent(kAddFolderTreeNode,
             StructPayload()
                 .Int("nodeID", nodeID)
                 .Int("parent", parent)
                 .Int("type", type)
                 .String("name", name)
                 .String("path", path)
                 .Bool("placeholder", placeholder)
                 .Int("checkState", checkState)
                 .Int("folderType", folderType)
                 .String("data", data)
                 .Finish(),
             false);
  // The call has only been queued and no answer comes back from the dialog, so the caller gets its
  // own id returned.
  return nodeID;
}

void RemoteSelectionView::AddFile(const char* filename, int64 size, int checkState) {
  QueueEvent(kAddFile,
             StructPayload().String("filename", filename).Int64("size", size).Int("checkState", checkState).Finish(),
             false);
}

// Turns the whole list into text before returning, so later changes to the list do not reach the
// queued event. The list writes its own struct here, and the replay reads it with DeserializeFrom
// instead of ReadStruct.
void RemoteSelectionView::AddFiles(TFoundBackupFileList& files) {
  CStr payload;
  files.SerializeTo(payload);
  QueueEvent(kAddFiles, payload, false);
}

void RemoteSelectionView::ExpandDefaultTreeNode() { QueueEvent(kExpandDefaultTreeNode, "", false); }

// The id travels in a struct here, while CollapseToPlaceholder sends its id as a bare number; the
// two replay branches differ in the same way.
void RemoteSelectionView::SelectTreeNode(int nodeID) {
  QueueEvent(kSelectTreeNode, StructPayload().Int("nodeID", nodeID).Finish(), false);
}

void RemoteSelectionView::SetBackupView(int view) { QueueEvent(kSetBackupView, Decimal(view), false); }

void RemoteSelectionView::SetBackupOptionsExcludedReason(int reason) {
  QueueEvent(kSetBackupOptionsExcludedReason, Decimal(reason), false);
}

void RemoteSelectionView::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  QueueEvent(kSetBackupOptionsIncludeType,
             StructPayload().Int("includeType", includeType).Bool("includeSubdirs", includeSubdirs).Finish(), false);
}

// The flag is sent as the number 1 or 0, not as an XML-RPC boolean; the replay takes exactly 1 as
// true.
void RemoteSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
  QueueEvent(kSetBackupOptionsExcludeFolder, Decimal(excluded ? 1 : 0), false);
}

void RemoteSelectionView::SetBackupOptionsNetworkShareLogin(const char* username, const char* password) {
  QueueEvent(kSetBackupOptionsNetworkShareLogin,
             StructPayload().String("username", username).String("password", password).Finish(), false);
}

void RemoteSelectionView::CollapseToPlaceholder(int nodeID) {
  QueueEvent(kCollapseToPlaceholder, Decimal(nodeID), false);
}

void RemoteSelectionView::SetFolderTreeNodeCheckState(int nodeID, int checkState) {
  QueueEvent(kSetFolderTreeNodeCheckState,
             StructPayload().Int("nodeID", nodeID).Int("checkState", checkState).Finish(), false);
}

void RemoteSelectionView::SetFileCheckState(const char* filename, int checkState) {
  QueueEvent(kSetFileCheckState,
             StructPayload().String("filename", filename).Int("checkState", checkState).Finish(), false);
}

// The list may be null, which arrives at the replayed view as a pointer to an empty array, not as
// null.
void RemoteSelectionView::UpdateFileTypeCount(const char* filename, int count, int64 size,
                                              const TamberStringArray* list) {
  QueueEvent(kUpdateFileTypeCount,
             StructPayload()
                 .String("filename", filename)
                 .Int("count", count)
                 .Int64("size", size)
                 .Strings("list", list)
                 .Finish(),
             false);
}

void RemoteSelectionView::UpdateFileTypeChecked(const char* filename, int checkState) {
  QueueEvent(kUpdateFileTypeChecked,
             StructPayload().String("filename", filename).Int("checkState", checkState).Finish(), false);
}

void RemoteSelectionView::ClearFileList() { QueueEvent(kClearFileList, "", false); }

void RemoteSelectionView::ClearTypesList() { QueueEvent(kClearTypesList, "", false); }

void RemoteSelectionView::DisplayErrorMessage(const char* message, const char* name) {
  QueueEvent(kDisplayErrorMessage, StructPayload().String("message", message).String("name", name).Finish(),
             false);
}

// ---- Replaying events on the monitor's view ----

void RemoteSelectionView::ReplayEvent(const TXMLElement* event, IBackupSelectionView& view) {
  // An event without the attribute gets the empty type, matches no branch and ends in the
  // "unknown" exception.
  const char* type = event->GetAttribute("type", "");
  const CStr typeName(type);
  if (typeName.Equals(kAddFolderTreeNode)) {
    TXRStruct s;
    ReadStruct(event, s);
    // All members are read into locals before the view is called, so a missing or mistyped member
    // throws while the view is still unchanged. The CStr locals also keep the texts alive for the
    // whole call.
    const CStr data = s.GetString("data");
    const int folderType = s.GetInt("folderType");
    const int checkState = s.GetInt("checkState");
    const bool placeholder = s.GetBool("placeholder");
    const CStr path = s.GetString("path");
    const CStr name = s.GetString("name");
    const int nodeType = s.GetInt("type");
    const int parent = s.GetInt("parent");
    const int nodeID = s.GetInt("nodeID");
    view.AddFolderTreeNode(nodeID, parent, nodeType, name, path, placeholder, checkState, folderType, data);
  } else if (typeName.Equals(kExpandDefaultTreeNode)) {
    view.ExpandDefaultTreeNode();
  } else if (typeName.Equals(kSelectTreeNode)) {
    TXRStruct s;
    ReadStruct(event, s);
    view.SelectTreeNode(s.GetInt("nodeID"));
  } else if (typeName.Equals(kSetBackupView)) {
    view.SetBackupView(ReadDecimal(event));
  } else if (typeName.Equals(kSetBackupOptionsIncludeType)) {
    TXRStruct s;
    ReadStruct(event, s);
    const bool includeSubdirs = s.GetBool("includeSubdirs");
    view.SetBackupOptionsIncludeType(s.GetInt("includeType"), includeSubdirs);
  } else if (typeName.Equals(kSetBackupOptionsExcludeFolder)) {
    // A number other than 1 counts as false, so 0 and 2 both clear the exclusion.
    view.SetBackupOptionsExcludeFolder(ReadDecimal(event) == 1);
  } else if (typeName.Equals(kSetBackupOptionsNetworkShareLogin)) {
    TXRStruct s;
    ReadStruct(event, s);
    const CStr password = s.GetString("password");
    // The temporary that GetString returns lives until the call has ended, so the view may read
    // the user name during the call.
    view.SetBackupOptionsNetworkShareLogin(s.GetString("username"), password);
  } else if (typeName.Equals(kSetBackupOptionsExcludedReason)) {
    view.SetBackupOptionsExcludedReason(ReadDecimal(event));
  } else if (typeName.Equals(kSetFolderTreeNodeCheckState)) {
    TXRStruct s;
    ReadStruct(event, s);
    const int checkState = s.GetInt("checkState");
    view.SetFolderTreeNodeCheckState(s.GetInt("nodeID"), checkState);
  } else if (typeName.Equals(kAddFile)) {
    TXRStruct s;
    ReadStruct(event, s);
    const int checkState = s.GetInt("checkState");
    const int64 size = s.GetInt64("size");
    view.AddFile(s.GetString("filename"), size, checkState);
  } else if (typeName.Equals(kAddFiles)) {
    // The struct element itself is handed on, which DeserializeFrom accepts as well as the value
    // around it.
    const TXMLElement* element = event->FindChild("struct");
    if (element == nullptr) OV_THROW(xXMLParseFailed, "event AddFiles without struct");
    // The list owns the entries it reads and deletes them at the end of this branch, also when the
    // view throws. A view must therefore copy what it wants to keep.
    TFoundBackupFileList files;
    files.DeserializeFrom(element);
    view.AddFiles(files);
  } else if (typeName.Equals(kClearFileList)) {
    view.ClearFileList();
  } else if (typeName.Equals(kSetFileCheckState)) {
    TXRStruct s;
    ReadStruct(event, s);
    const int checkState = s.GetInt("checkState");
    view.SetFileCheckState(s.GetString("filename"), checkState);
  } else if (typeName.Equals(kUpdateFileTypeCount)) {
    TXRStruct s;
    ReadStruct(event, s);
    TamberStringArray list(50, 25);
    // Copies the texts into a local array, whose address the view gets below; the pointer is good
    // only during that call.
    s.LookupValue("list")->ToStringArray(list);
    const int64 size = s.GetInt64("size");
    const int count = s.GetInt("count");
    view.UpdateFileTypeCount(s.GetString("filename"), count, size, &list);
  } else if (typeName.Equals(kUpdateFileTypeChecked)) {
    TXRStruct s;
    ReadStruct(event, s);
    const int checkState = s.GetInt("checkState");
    view.UpdateFileTypeChecked(s.GetString("filename"), checkState);
  } else if (typeName.Equals(kClearTypesList)) {
    view.ClearTypesList();
  } else if (typeName.Equals(kCollapseToPlaceholder)) {
    view.CollapseToPlaceholder(ReadDecimal(event));
  } else if (typeName.Equals(kDisplayErrorMessage)) {
    TXRStruct s;
    ReadStruct(event, s);
    const CStr name = s.GetString("name");
    view.DisplayErrorMessage(s.GetString("message"), name);
  } else {
    // A new operation needs its own branch above, or the first such event ends the whole replay
    // here.
    OV_THROW_FORMAT(xNotSupported, "event %s unknown", type);
  }
}

void RemoteSelectionView::ReplayEvents(const TXMLElement* events, IBackupSelectionView& view) {
  // No events element means there is nothing to replay, which is not an error.
  if (events == nullptr) return;
  // Walking the children needs a list that is not const; the elements themselves are only read.
  auto& children = const_cast<TXMLElement*>(events)->children;
  for (TXMLElement* event = children.GetFirst(); event != nullptr; event = children.GetNext(event)) {
    try {
      ReplayEvent(event, view);
    } catch (...) {
      // Leaving the loop early must end the iteration that GetFirst began. A walk that reaches the
      // null after the last child needs no such call.
      children.EndIteration();
      // Rethrows the same exception object, so the caller sees the code and text of the event that
      // failed.
      throw;
    }
  }
}
