// The selection views: the service's copy of the dialog (tree, file list,
// checked types), the event form in which every view call reaches the
// monitor, and the monitor's replay of those events. The event texts are
// read by Python's XML parser as well as by our own reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/selection/DualBackupSelectionView.h"
#include "backup/selection/LocalSelectionView.h"
#include "backup/selection/RemoteSelectionView.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "backup/tests/support/PythonXml.h"
#include "backup/tests/support/RecordingSelectionView.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::RecordingSelectionView;
using testenv::ToStd;

// Everything the remote view queued, as one poll returns it.
std::string Poll(RemoteSelectionView& remote) { return ToStd(remote.DequeueEvents(1 << 30)); }

// Replays polled events on a view, as the monitor's proxy does with the
// "events" value of a "backupsel.Think" answer.
void Replay(const std::string& events, IBackupSelectionView& view) {
  // Queued events are sibling elements with no common parent, while an XML document needs exactly
  // one root, so they are wrapped in a value element and replayed from there.
  TXMLDocument document;
  // A failed ASSERT returns from this helper only, not from the test that called it. The view then
  // stays without calls, and the caller has to notice that in its own comparison.
  ASSERT_EQ(document.Parse(("<value>" + events + "</value>").c_str(), false), 1) << document.GetErrorString();
  RemoteSelectionView::ReplayEvents(document.GetRoot(), view);
}

// ---- The service's copy of the tree ---------------------------------------------

TEST(LocalSelectionView, RefusesTakenIdsAndMissingParentsBeforeTheMonitorHearsOfThem) {
  // The dual view passes each call to the local view first and to the remote one second. The local
  // view throws on a bad call, so the remote view is never reached and queues nothing. With the
  // two arguments swapped, the refused node would already be in the queue when the exception
  // comes.
  LocalSelectionView local;
  RemoteSelectionView remote;
  DualBackupSelectionView dual(&local, &remote);
  dual.AddFolderTreeNode(1, 0, kNodeAllFolders, "All Folders", "", true, 0, 0, nullptr);
  dual.AddFolderTreeNode(2, 1, kNodeFolder, "Local Drive (/)", "/", true, 1, 1, nullptr);
  // Drains the events of the two valid calls above, so that whatever a later poll returns can only
  // come from a refused call.
  Poll(remote);

  struct Case {
    const char* what;
    int nodeID;
    int parent;
    const char* message;
  };
  // The root has id 0 and exists without being added: node 1 names it as its parent above, and
  // adding a node with id 0 fails as a duplicate. The expected messages are the source text of the
  // failed conditions, so rewording a condition in the local view changes them.
  const Case kCases[] = {
      {"id taken by a folder", 2, 1, "folderTreeHash.Lookup(nodeID) == NULL"},
      {"id of the root", 0, 1, "folderTreeHash.Lookup(nodeID) == NULL"},
      {"parent unknown", 3, 99, "NULL != parentNode"},
  };
  for (const Case& c : kCases) {
    const OVException e = ExpectFailure(
        [&] { dual.AddFolderTreeNode(c.nodeID, c.parent, kNodeFolder, "x", "/x", false, 1, 0, nullptr); });
    EXPECT_EQ(e.GetCode(), xAssertFailed) << c.what;
    EXPECT_EQ(ErrorDetails(e), c.message) << c.what;
    EXPECT_EQ(Poll(remote), "") << c.what << ": the monitor must not hear of a refused node";
  }
  // The refused duplicate of id 2 carried the path "/x". Still finding "/" shows that the check
  // comes before anything is stored in the existing node.
  EXPECT_EQ(ToStd(local.GetNode(2)->path), "/");
  EXPECT_TRUE(local.GetNode(2)->isDrive);
  EXPECT_FALSE(local.GetNode(1)->isDrive);

  // Setting the check state of an unknown folder is an assertion failure, unlike collapsing an
  // unknown folder or setting the state of an unknown file, which are both ignored.
  const OVException e = ExpectFailure([&] { dual.SetFolderTreeNodeCheckState(42, 3); });
  EXPECT_EQ(ErrorDetails(e), "NULL != node");
  EXPECT_EQ(Poll(remote), "");
}

TEST(LocalSelectionView, CollapseRemovesTheWholeSubtreeAndKeepsTheNode) {
  LocalSelectionView view;
  // The tree built here: node 1 below the root, 2 and 6 below 1, 3 and 5 below 2, and 4 below 3.
  // Collapsing 2 must therefore reach 4 through 3, not just the direct children.
  view.AddFolderTreeNode(1, 0, kNodeAllFolders, "All Folders", "", true, 0, 0, nullptr);
  view.AddFolderTreeNode(2, 1, kNodeFolder, "a", "/a", true, 1, 0, nullptr);
  view.AddFolderTreeNode(3, 2, kNodeFolder, "b", "/a/b", true, 1, 0, nullptr);
  view.AddFolderTreeNode(4, 3, kNodeFolder, "c", "/a/b/c", true, 1, 0, nullptr);
  view.AddFolderTreeNode(5, 2, kNodeFolder, "d", "/a/d", true, 1, 0, nullptr);
  view.AddFolderTreeNode(6, 1, kNodeFolder, "e", "/e", true, 1, 0, nullptr);

  view.CollapseToPlaceholder(2);
  for (int gone : {3, 4, 5}) EXPECT_EQ(view.GetNode(gone), nullptr) << gone;
  ASSERT_NE(view.GetNode(2), nullptr);
  EXPECT_EQ(view.GetNode(2)->children.GetCount(), 0);
  // Node 1 keeps both children, 2 and 6: the collapsed folder stays linked to its parent and its
  // sibling is untouched.
  EXPECT_EQ(view.GetNode(1)->children.GetCount(), 2);
  // The ids are free again: expanding the folder once more adds them anew.
  view.AddFolderTreeNode(3, 2, kNodeFolder, "b", "/a/b", true, 5, 0, nullptr);
  // Node 3 had check state 1 before the collapse, so 5 proves that the lookup finds the new node
  // and not a leftover of the old one.
  EXPECT_EQ(view.GetNode(3)->checkState, 5);
  EXPECT_EQ(view.GetNode(3)->parent, view.GetNode(2));

  view.CollapseToPlaceholder(77);  // unknown ids are ignored
  // The root can be collapsed like any folder: everything below it goes, node 1 included, but the
  // root itself remains as a parent for later nodes.
  view.CollapseToPlaceholder(0);
  EXPECT_EQ(view.GetNode(1), nullptr);
  EXPECT_NE(view.GetNode(0), nullptr);
}

TEST(LocalSelectionView, FileListKeepsNamesByteForByteAndRecyclesEntries) {
  LocalSelectionView view;
  // Two names that differ only in letter case, with states 0 and 3, must stay two entries. A
  // lookup that ignored case would mix up their states or find "REPORT.DOC".
  TFoundBackupFileList files;
  files.AddFile("Report.doc", 10, 0);
  files.AddFile("report.doc", 20, 3);
  view.AddFiles(files);
  view.AddFile("notes.txt", 5, 2);
  ASSERT_NE(view.FindFile("report.doc"), nullptr);
  EXPECT_EQ(view.FindFile("report.doc")->checkState, 3);
  EXPECT_EQ(view.FindFile("Report.doc")->checkState, 0);
  EXPECT_EQ(view.FindFile("REPORT.DOC"), nullptr);

  // State 0 does not take a file off the list; the entry stays and can still be found.
  view.SetFileCheckState("notes.txt", 0);
  // A state for a name not on the list is dropped without an error, and no entry is created for
  // it.
  view.SetFileCheckState("missing.txt", 4);
  EXPECT_EQ(view.FindFile("notes.txt")->checkState, 0);
  EXPECT_EQ(view.FindFile("missing.txt"), nullptr);

  // Clearing has to empty the list and the lookup by name together, otherwise a name could still
  // lead to an entry that has gone back to the pool.
  view.ClearFileList();
  EXPECT_EQ(view.GetFileCount(), 0);
  EXPECT_EQ(view.FindFile("notes.txt"), nullptr);
  // Entries come back from the pool with their new values, not their old.
  view.AddFile("other.bin", 1, 6);
  EXPECT_EQ(view.GetFileCount(), 1);
  EXPECT_EQ(view.FindFile("other.bin")->checkState, 6);
  EXPECT_EQ(view.FindFile("Report.doc"), nullptr);
}

TEST(LocalSelectionView, GroupKeysCarryTheirExtensions) {
  const int kGroup = 3;
  // The caller owns the returned array. It has to outlive the variable first, which is a bare
  // pointer to a text of the array.
  std::unique_ptr<TamberStringArray> extensions(GetExtensionsForFileGroup(kGroup));
  // Stops the test before element 0 is read from an array that might be empty.
  ASSERT_GT(extensions->GetCount(), 1);
  const CStr key = MakeFileTypeGroupKey(kGroup);
  const char* first = *extensions->GetAt(0);

  LocalSelectionView view;
  view.UpdateFileTypeChecked(".not-held", kFileTypeNotChecked);
  EXPECT_EQ(view.GetCheckedTypeCount(), 0) << "unchecking a type not held changes nothing";

  // Checking the key stores an entry for the key itself and one for each extension of the group.
  // The extensions get a state of their own, checked by group, which tells them from extensions
  // checked one by one. A group of four extensions would thus give a count of five.
  view.UpdateFileTypeChecked(key, kFileTypeChecked);
  EXPECT_EQ(view.GetFileTypeState(key), kFileTypeChecked);
  for (int i = 0; i < extensions->GetCount(); ++i) {
    EXPECT_EQ(view.GetFileTypeState(*extensions->GetAt(i)), kFileTypeCheckedByGroup) << ToStd(*extensions->GetAt(i));
  }
  // Letter case of a type does not matter.
  CStr upper(first);
  upper.MakeUpper();
  EXPECT_EQ(view.GetFileTypeState(upper), kFileTypeCheckedByGroup);
  // Counted after the lookups above, so this also shows that asking for a state, even in another
  // letter case, adds no entry.
  EXPECT_EQ(view.GetCheckedTypeCount(), extensions->GetCount() + 1);

  // Unchecking the key takes its extensions along, which brings the count back to zero.
  view.UpdateFileTypeChecked(key, kFileTypeNotChecked);
  EXPECT_EQ(view.GetCheckedTypeCount(), 0);
  EXPECT_EQ(view.GetFileTypeState(first), kFileTypeNotChecked);

  // A single extension checked on its own, and one past the name limit,
  // can be unchecked again.
  const char* kLong = ".a-very-long-extension-name";
  view.UpdateFileTypeChecked(".txt", kFileTypeChecked);
  view.UpdateFileTypeChecked(kLong, kFileTypeChecked);
  EXPECT_EQ(view.GetFileTypeState(".TXT"), kFileTypeChecked);
  EXPECT_EQ(view.GetFileTypeState(kLong), kFileTypeChecked);
  view.UpdateFileTypeChecked(kLong, kFileTypeNotChecked);
  EXPECT_EQ(view.GetFileTypeState(kLong), kFileTypeNotChecked);
  // At this point ".txt" is still held, so the clearing has something to remove.
  view.ClearTypesList();
  EXPECT_EQ(view.GetCheckedTypeCount(), 0);
  EXPECT_EQ(view.GetFileTypeState(".txt"), kFileTypeNotChecked);
}

// ---- Events ----------------------------------------------------------------------

// One call of every operation, with texts that need escaping, a null data
// text and a null extension list.
void CallEveryOperation(IBackupSelectionView& view) {
  // Other tests depend on the number, order and values of these calls: one expects 22 recorded
  // calls, another lists the text of each event. A call added or changed here needs the same
  // change there.
  view.AddFolderTreeNode(1, 0, kNodeOwnFolders, "Zoë's Common Folders", "", true, 0, 0, nullptr);
  view.AddFolderTreeNode(7, 1, kNodeFolder, "a&b <c> \"d\" 'e'", "/home/zoë/a&b <c>", false, 9, 6,
                         "S-1-22-1-1000");
  // The size does not fit into 32 bits. Sizes travel as strings with the prefix "_i8:", here
  // "_i8:9876543210123", whereas check states travel as plain ints.
  view.AddFile("résumé & <cv>.pdf", 9876543210123LL, 4);
  TFoundBackupFileList files;
  files.AddFile("one.txt", 1, 0);
  // A negative size must survive as well; it is written as "_i8:-1".
  files.AddFile("two & \"three\".txt", -1, 6);
  view.AddFiles(files);
  view.ExpandDefaultTreeNode();
  view.SelectTreeNode(7);
  view.SetBackupView(kBackupViewExcludedByParent);
  view.SetBackupOptionsExcludedReason(9);
  view.SetBackupOptionsIncludeType(3, true);
  view.SetBackupOptionsIncludeType(0, false);
  view.SetBackupOptionsExcludeFolder(true);
  view.SetBackupOptionsExcludeFolder(false);
  view.SetBackupOptionsNetworkShareLogin("DOMAIN\\bob", "p<a>ss&\"word\"");
  view.CollapseToPlaceholder(-1);
  view.SetFolderTreeNodeCheckState(7, 2);
  view.SetFileCheckState("one.txt", 3);
  TamberStringArray extensions(50, 25);
  extensions.Add(".jpg");
  extensions.Add(".jpeg & co");
  // 1LL << 40 is 1099511627776, again beyond 32 bits, while the count of 12 goes out as an int.
  view.UpdateFileTypeCount("GROUP-3", 12, 1LL << 40, &extensions);
  // A null list is sent as an empty array, so the "list" member is present in either case.
  view.UpdateFileTypeCount(".doc", 0, 0, nullptr);
  view.UpdateFileTypeChecked("GROUP-3", 2);
  view.ClearFileList();
  view.ClearTypesList();
  view.DisplayErrorMessage("line one\nline two & <three>", "Unable to add file to backup");
}

TEST(RemoteSelectionView, EveryEventReplaysAsTheCallThatQueuedIt) {
  RecordingSelectionView made;
  RemoteSelectionView remote;
  DualBackupSelectionView dual(&made, &remote);
  // The dual view hands every call to both sides, so the recorder holds what was really called and
  // the remote view holds the same calls as events.
  CallEveryOperation(dual);

  const std::string events = Poll(remote);
  RecordingSelectionView replayed;
  Replay(events, replayed);
  // If the replay had failed to parse, the replayed list would be empty and differ here. The count
  // below guards against the opposite case, two lists that are equal because both lack calls.
  EXPECT_EQ(replayed.calls, made.calls);
  EXPECT_EQ(made.calls.size(), 22u);
  // A poll that takes everything must bring the number of events and the byte total back to zero
  // together.
  EXPECT_EQ(remote.GetQueuedCount(), 0);
  EXPECT_EQ(remote.GetQueuedBytes(), 0);
}

TEST(RemoteSelectionView, PythonReadsEveryEvent) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  RemoteSelectionView remote;
  CallEveryOperation(remote);
  const std::string events = Poll(remote);

  // Python's reading of an XML-RPC value: the same rules as xmlrpc.client.
  const char kReader[] =
      "import xmlrpc.client\n"
      "def val(v):\n"
      "    c = list(v)[0]\n"
      "    if c.tag == 'struct':\n"
      "        return [(m.find('name').text, val(m.find('value'))) for m in c]\n"
      "    if c.tag == 'array':\n"
      "        return [val(x) for x in c.find('data')]\n"
      "    if c.tag == 'int': return int(c.text)\n"
      "    if c.tag == 'boolean': return c.text == '1'\n"
      "    return c.text or ''\n"
      "for e in root:\n"
      "    kids = list(e)\n"
      "    if kids:\n"
      "        wrapper = ET.Element('value'); wrapper.append(kids[0])\n"
      "        out.write('%s %r\\n' % (e.get('type'), val(wrapper)))\n"
      "    else:\n"
      "        out.write('%s %r\\n' % (e.get('type'), e.text or ''))\n";
  // The script uses root, ET and out without defining them, so PythonReads has to supply them. An
  // event holds its struct directly, but val() expects an element whose first child is the typed
  // one, hence the extra value element in the script. Events without child elements are printed as
  // their bare text.
  const std::string python = testenv::PythonReads("<value>" + events + "</value>", kReader);
  // These are Python repr texts, so types show: a struct member reads 7 or True, a bare event text
  // reads '6'. Python picks the quotes by content: "Zoë's Common Folders" stands in double quotes,
  // while the name holding both kinds of quotes stands in single ones with its apostrophes
  // escaped.
  const std::vector<std::string> kExpected = {
      "AddFolderTreeNode [('nodeID', 1), ('parent', 0), ('type', 1), ('name', \"Zoë's Common Folders\"), "
      "('path', ''), ('placeholder', True), ('checkState', 0), ('folderType', 0), ('data', '')]",
      "AddFolderTreeNode [('nodeID', 7), ('parent', 1), ('type', 7), ('name', 'a&b <c> \"d\" \\'e\\''), "
      "('path', '/home/zoë/a&b <c>'), ('placeholder', False), ('checkState', 9), ('folderType', 6), "
      "('data', 'S-1-22-1-1000')]",
      "AddFile [('filename', 'résumé & <cv>.pdf'), ('size', '_i8:9876543210123'), ('checkState', 4)]",
      "AddFiles [('files', [[('filename', 'one.txt'), ('size', '_i8:1'), ('checkState', 0)], "
      "[('filename', 'two & \"three\".txt'), ('size', '_i8:-1'), ('checkState', 6)]])]",
      "ExpandDefaultTreeNode ''",
      "SelectTreeNode [('nodeID', 7)]",
      "SetBackupView '6'",
      "SetBackupOptionsExcludedReason '9'",
      "SetBackupOptionsIncludeType [('includeType', 3), ('includeSubdirs', True)]",
      "SetBackupOptionsIncludeType [('includeType', 0), ('includeSubdirs', False)]",
      "SetBackupOptionsExcludeFolder '1'",
      "SetBackupOptionsExcludeFolder '0'",
      "SetBackupOptionsNetworkShareLogin [('username', 'DOMAIN\\\\bob'), ('password', 'p<a>ss&\"word\"')]",
      "CollapseToPlaceholder '-1'",
      "SetFolderTreeNodeCheckState [('nodeID', 7), ('checkState', 2)]",
      "SetFileCheckState [('filename', 'one.txt'), ('checkState', 3)]",
      "UpdateFileTypeCount [('filename', 'GROUP-3'), ('count', 12), ('size', '_i8:1099511627776'), "
      "('list', ['.jpg', '.jpeg & co'])]",
      "UpdateFileTypeCount [('filename', '.doc'), ('count', 0), ('size', '_i8:0'), ('list', [])]",
      "UpdateFileTypeChecked [('filename', 'GROUP-3'), ('checkState', 2)]",
      "ClearFileList ''",
      "ClearTypesList ''",
      "DisplayErrorMessage [('message', 'line one\\nline two & <three>'), ('name', 'Unable to add file to backup')]",
  };
  std::string expected;
  // The reader ends each event with a newline, the last one too. Comparing the whole output also
  // catches events that are extra, lost or out of order.
  for (const std::string& line : kExpected) expected += line + "\n";
  EXPECT_EQ(python, expected);
}

TEST(RemoteSelectionView, ReplayStopsAtTheFirstBadEvent) {
  struct Case {
    const char* what;
    const char* event;
    int code;
    const char* message;  // null: not checked
  };
  // The codes tell the failures apart: an unknown type is not supported, a missing struct or files
  // member is a parse failure, another missing member is a key not found, and a member of the
  // wrong type is a type mismatch. An event without a type counts as one with an empty name, which
  // leaves two spaces in "event  unknown".
  const Case kCases[] = {
      {"unknown type", "<event type=\"Explode\"/>", xNotSupported, "event Explode unknown"},
      {"no type", "<event>1</event>", xNotSupported, "event  unknown"},
      {"struct missing", "<event type=\"SelectTreeNode\">7</event>", xXMLParseFailed, nullptr},
      {"member missing",
       "<event type=\"SetFileCheckState\"><struct><member><name>filename</name><value><string>a</string>"
       "</value></member></struct></event>",
       xKeyNotFound, nullptr},
      {"member of another type",
       "<event type=\"SelectTreeNode\"><struct><member><name>nodeID</name><value><string>7</string></value>"
       "</member></struct></event>",
       xValueTypeMismatch, nullptr},
      {"file list without files", "<event type=\"AddFiles\"><struct/></event>", xXMLParseFailed, nullptr},
      {"list that is no array",
       "<event type=\"UpdateFileTypeCount\"><struct><member><name>filename</name><value><string>.a</string>"
       "</value></member><member><name>count</name><value><int>1</int></value></member><member><name>size"
       "</name><value><string>_i8:1</string></value></member><member><name>list</name><value><int>1</int>"
       "</value></member></struct></event>",
       xValueTypeMismatch, nullptr},
  };
  for (const Case& c : kCases) {
    RecordingSelectionView view;
    TXMLDocument document;
    // The bad event stands between two good ones, to show both what happens before it and what
    // happens after it.
    const std::string text = std::string("<value><event type=\"SetBackupView\">4</event>") + c.event +
                             "<event type=\"ClearFileList\"></event></value>";
    // Each text is well-formed XML, so parsing succeeds and the exception can only come from the
    // replay.
    ASSERT_EQ(document.Parse(text.c_str(), false), 1) << c.what;
    const OVException e = ExpectFailure([&] { RemoteSelectionView::ReplayEvents(document.GetRoot(), view); });
    EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << ErrorDetails(e);
    if (c.message != nullptr) {
      EXPECT_EQ(ErrorDetails(e), c.message) << c.what;
    }
    // Events before the bad one stay applied, as nothing is rolled back, and the ClearFileList
    // after it is never reached.
    EXPECT_EQ(view.calls, std::vector<std::string>{"SetBackupView(4)"}) << c.what;
  }
}

}  // namespace
