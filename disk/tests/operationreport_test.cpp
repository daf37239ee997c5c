// Running operations and operation reports: identifiers, progress, cancel
// walks over a disk's list, the struct form of a report (read back by our
// reader and by Python's xmlrpc.client), and the operation report document
// (read by Python's XML parser).
#include "disk/OperationReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/OperationTypes.h"
#include "foundation/errors/OVErrorCode.h"
#include "disk/tests/support/RecordTestSupport.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/tests/support/RpcTestSupport.h"

using disktest::ReadRecord;
using testenv::ExpectFailure;
using testenv::ToStd;

namespace {

// Taken before any test of this process runs (the counter is constant-
// initialised, so no other static can have used it first).
const int kFirstOperationID = ActiveOperation::NextOperationID();

// The standard output of a Python script run over input.
std::string RunReportPython(const std::string& script, const std::string& input) {
  // The scripts open the path they get as sys.argv[1], so the input goes through a file. Output is
  // returned even when the script fails.
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("input.xml"), input);
  testenv::CommandResult r = rpctest::RunPython(script, dir.file("input.xml"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// Static initialisation drew the first identifier before any test ran, so its value can be fixed
// at 2. Later ones depend on which tests ran earlier in the process, so they are only compared
// with each other.
TEST(ActiveOperation, FirstIdentifierIsTwoAndIdentifiersOnlyGrow) {
  EXPECT_EQ(kFirstOperationID, 2);
  ActiveOperation a(nullptr, kOpRead, "/a");
  ActiveOperation b(nullptr, kOpWrite, "/b");
  EXPECT_GT(a.operationID, kFirstOperationID);
  EXPECT_EQ(b.operationID, a.operationID + 1);
  const int before = b.operationID;
  b.Restart(kOpWriteUpdate);
  EXPECT_EQ(b.opType, kOpWriteUpdate);
  EXPECT_GT(b.operationID, before);
}

// Each operation also links itself into the shared list and unlinks when the loop body ends. The
// set keeps one copy of a repeated value, so a single duplicate would leave fewer than 8 * 2000 =
// 16000.
TEST(ActiveOperation, IdentifiersAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  ActiveOperationList list;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop variable changes while the threads run. ids has its
    // full size beforehand and each thread appends only to its own inner vector, so the test
    // itself needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ActiveOperation op(&list, kOpRead, nullptr);
        ids[t].push_back(op.operationID);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(list.GetCount(), 0) << "every operation unlinked itself";
}

// AddProgress adds to the total and SetProgress replaces it: 10 + 5 gives 15, then 3. The second
// argument is the new maximum; 0 is a real maximum, only -1 keeps the old one.
TEST(ActiveOperation, Progress) {
  ActiveOperation op(nullptr, kOpWrite, "/f");
  op.AddProgress(10, 100);
  op.AddProgress(5, -1);
  EXPECT_EQ(op.totalProgress, 15);
  EXPECT_EQ(op.maxProgress, 100) << "max -1 leaves it unchanged";
  op.SetProgress(3, -1);
  EXPECT_EQ(op.totalProgress, 3);
  EXPECT_EQ(op.maxProgress, 100);
  op.SetProgress(0, 0);
  EXPECT_EQ(op.maxProgress, 0);

  // Feeding data marks the operation as started. Restart must clear that state and the byte count
  // even when the type stays the same, or a second attempt would start from the first one's
  // digest.
  op.Update("abc", 3);
  EXPECT_TRUE(op.IsStarted());
  op.Restart(kOpWrite);
  EXPECT_FALSE(op.IsStarted()) << "a restarted write digests its data afresh";
  EXPECT_EQ(op.GetByteCount(), 0);
  EXPECT_EQ(op.totalProgress, 0) << "progress is the caller's after a restart";
  EXPECT_GE(op.GetElapsedTime(), 0);
}

TEST(ActiveOperation, CancelWalks) {
  ActiveOperationList list;
  ActiveOperation a(&list, kOpRead, "/a");
  ActiveOperation b(&list, kOpWrite, "/b");
  ActiveOperation c(&list, kOpCopyFile, "/c");
  // Has a valid identifier but was given no list, so a walk over list can neither find it by
  // number nor reach it with -1.
  ActiveOperation unlisted(nullptr, kOpRead, "/u");

  EXPECT_EQ(CancelActiveOperations(list, unlisted.operationID), 0);
  EXPECT_EQ(CancelActiveOperations(list, 0), 0) << "0 names no running operation";
  EXPECT_FALSE(a.IsCancelled() || b.IsCancelled() || c.IsCancelled() || unlisted.IsCancelled());

  EXPECT_EQ(CancelActiveOperations(list, b.operationID), 1);
  EXPECT_TRUE(b.IsCancelled());
  EXPECT_FALSE(a.IsCancelled() || c.IsCancelled());

  // Here -1 matches the whole list. The result counts matched operations, not newly cancelled
  // ones: b was cancelled before and is still part of the 3.
  EXPECT_EQ(CancelActiveOperations(list, -1), 3);
  EXPECT_TRUE(a.IsCancelled() && b.IsCancelled() && c.IsCancelled());
  EXPECT_FALSE(unlisted.IsCancelled());

  // The list's lock is free again after each walk.
  std::thread other([&] { ActiveOperation d(&list, kOpRead, "/d"); });
  // A lock left held by a walk would keep d from linking itself and this join from returning. With
  // d gone again, a, b and c remain.
  other.join();
  EXPECT_EQ(list.GetCount(), 3);
}

// The idle callback is where a running operation notices its cancel: it returns 0 until then and
// throws afterwards. The throw leaves op's scope, and op's destructor takes it off the list.
TEST(ActiveOperation, IdleCallbackAndUnwindingUnlink) {
  ActiveOperationList list;
  OVException e = ExpectFailure([&] {
    ActiveOperation op(&list, kOpWriteUpdate, "/f");
    EXPECT_EQ(OnActiveOperationIdle(&op), 0);
    EXPECT_EQ(CancelActiveOperations(list, op.operationID), 1);
    OnActiveOperationIdle(&op);
  });
  EXPECT_EQ(e.GetCode(), xOperationAborted);
  EXPECT_TRUE(e.IsFatal()) << "retry loops never retry a cancelled operation";
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(OperationTypes, Table) {
  EXPECT_STREQ(GetOperationTypeInfo(kOpCopyFile).name, "CopyFile");
  EXPECT_STREQ(GetOperationTypeInfo(kOpGetDirectoryListing).displayText, "Listing directory contents");
  EXPECT_EQ(GetOperationTypeInfo(kOpCompressBackupDB).flags, kOpFlagBytes | kOpFlagNoCancel);
  EXPECT_EQ(GetOperationTypeInfo(kOpVerifyDB).flags, kOpFlagCount | kOpFlagNoCancel);
  EXPECT_STREQ(GetOperationTypeInfo(kOpBackupOptimization).name, "BackupOptimization");
  EXPECT_STREQ(GetOperationTypeInfo(32).name, "None");
  EXPECT_STREQ(GetOperationTypeInfo(-1).name, "None");
  std::set<std::string> names;
  // The name becomes the operation's element name in the report document, so a reader could not
  // tell apart two types that share one.
  for (const OperationTypeInfo& row : kOperationTypes) names.insert(row.name);
  EXPECT_EQ(names.size(), 32u) << "element names are unique";
}

TEST(OperationReportStruct, RoundTripKeepsEntriesOrderAndCounters) {
  OperationReport report;
  // AddEntry takes the maximum progress before the elapsed time and the total: here 5000000000, 12
  // and 4000000000. Both counters exceed a signed 32-bit integer, and the path holds the five
  // characters that XML treats specially.
  report.AddEntry(kOpWrite, 17, "/docs/a & <b> \"c\" 'd'.txt", 5000000000LL, 12, 4000000000LL);
  report.AddEntry(kOpGetDirectoryListing, 2147483647, "/caf\xC3\xA9", 0, 0, 0);
  report.AddEntry(kOpBackup, 3, nullptr, -1, -5, -2);
  // A run over many files also says how many are done of how many.
  OperationReportEntry* run = report.AddEntry(kOpBlockBackup, 9, "(docs)", 1000, 3, 400);
  run->filesDone = 12;
  run->filesTotal = 3000000000LL;
  report.extraOperations = 4;
  report.extraSize = 1LL << 40;

  CStr text;
  report.SerializeTo(text);
  std::unique_ptr<OperationReport> read = ReadRecord<OperationReport>(ToStd(text));
  EXPECT_EQ(read->extraOperations, 4);
  EXPECT_EQ(read->extraSize, 1LL << 40);
  ASSERT_EQ(read->GetCount(), 4);
  OperationReportEntry* want = report.GetFirst();
  // Both lists advance together. The assertion above that 4 entries were read guards want, which
  // could otherwise be null while got is not.
  for (OperationReportEntry* got = read->GetFirst(); got != nullptr; got = read->GetNext(got), want = report.GetNext(want)) {
    EXPECT_EQ(got->opType, want->opType);
    EXPECT_EQ(got->operationID, want->operationID);
    EXPECT_STREQ(got->path, want->path);
    EXPECT_EQ(got->elapsedTime, want->elapsedTime);
    EXPECT_EQ(got->totalProgress, want->totalProgress);
    EXPECT_EQ(got->maxProgress, want->maxProgress);
    EXPECT_EQ(got->filesDone, want->filesDone);
    EXPECT_EQ(got->filesTotal, want->filesTotal);
  }
  EXPECT_STREQ(report.GetNext(report.GetNext(report.GetFirst()))->path, "") << "an operation without path reports \"\"";
  // Entries without file counts are written as before.
  EXPECT_EQ(ToStd(text).find("filesDone"), ToStd(text).rfind("filesDone"));
  EXPECT_NE(ToStd(text).find("/docs/a &amp; &lt;b> &quot;c&quot; &apos;d&apos;.txt"), std::string::npos)
      << ToStd(text);

  // Reading appends to what a report holds.
  TXMLDocument xml;
  // SerializeTo writes the struct alone, while DeserializeFrom is given the value element around
  // it, so the text is wrapped before parsing. read already holds 4 entries and gains the same 4
  // again.
  ASSERT_EQ(xml.Parse(("<value>" + ToStd(text) + "</value>").c_str(), false), 1);
  read->DeserializeFrom(xml.GetRoot());
  EXPECT_EQ(read->GetCount(), 8);
}

TEST(OperationReportStruct, ExactFormAndPython) {
  OperationReport report;
  report.AddEntry(kOpRead, 9, "/a<&>", 100, 3, 50);
  report.extraOperations = 1;
  report.extraSize = 77;
  CStr text;
  report.SerializeTo(text);
  // The 64-bit counters and operationID travel as strings with a type prefix, the other numbers as
  // plain int. kOpRead is written as 5, so renumbering the operation types would change the
  // format. The file counts are left out because this entry did not set them.
  EXPECT_EQ(ToStd(text),
            "<struct>"
            "<member><name>extraOperations</name><value><int>1</int></value></member>"
            "<member><name>extraSize</name><value><string>_i8:77</string></value></member>"
            "<member><name>entries</name><value><array><data><value><struct>"
            "<member><name>opType</name><value><int>5</int></value></member>"
            "<member><name>operationID</name><value><string>_li:9</string></value></member>"
            "<member><name>path</name><value><string>/a&lt;&amp;></string></value></member>"
            "<member><name>elapsedTime</name><value><int>3</int></value></member>"
            "<member><name>totalProgress</name><value><string>_i8:50</string></value></member>"
            "<member><name>maxProgress</name><value><string>_i8:100</string></value></member>"
            "</struct></value></data></array></value></member>"
            "</struct>");

  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string output = RunReportPython(
      "import sys, xmlrpc.client\n"
      "(r,), _ = xmlrpc.client.loads(open(sys.argv[1], 'rb').read())\n"
      "print(r['extraOperations'], r['extraSize'])\n"
      "for e in r['entries']:\n"
      "    print(e['opType'], e['operationID'], e['path'], e['elapsedTime'], e['totalProgress'], e['maxProgress'])\n",
      disktest::AsMethodResponse(ToStd(text)));
  // xmlrpc.client undoes the XML escaping of the path but leaves the prefixed numbers as strings,
  // so a Python reader has to strip _i8: and _li: itself.
  EXPECT_EQ(output, "1 _i8:77\n5 _li:9 /a<&> 3 _i8:50 _i8:100\n");
}

// Reports with additional or absent members must stay readable. The input also mixes upper-case
// tags and i4 in place of int; 14 is the number of kOpMoveFile.
TEST(OperationReportStruct, UnknownMembersAreIgnoredMissingOnesReadAsZero) {
  std::unique_ptr<OperationReport> read = ReadRecord<OperationReport>(
      "<STRUCT><member><name>future</name><value><int>1</int></value></member>"
      "<member><name>entries</name><value><ARRAY><DATA><value><struct>"
      "<member><name>opType</name><value><i4>14</i4></value></member>"
      "<member><name>colour</name><value><string>red</string></value></member>"
      "</struct></value></DATA></ARRAY></value></member></STRUCT>");
  EXPECT_EQ(read->extraOperations, 0);
  EXPECT_EQ(read->extraSize, 0);
  ASSERT_EQ(read->GetCount(), 1);
  EXPECT_EQ(read->GetFirst()->opType, kOpMoveFile);
  EXPECT_EQ(read->GetFirst()->operationID, 0);
  EXPECT_STREQ(read->GetFirst()->path, "");
}

TEST(OperationReportStruct, MalformedFormsFail) {
  struct Case {
    const char* name;
    const char* value;
    int code;
    // Location that the exception's first frame must name. Damage inside one entry's members is
    // raised in DeserializeEntryFrom; an entry that is no struct at all is still caught by
    // DeserializeFrom.
    const char* function;
  };
  const Case kCases[] = {
      {"array instead of struct", "<array><data></data></array>", xNotSupported, "OperationReport::DeserializeFrom"},
      {"member without value", "<struct><member><name>extraSize</name></member></struct>", xXMLParseFailed,
       "OperationReport::DeserializeFrom"},
      {"member without name", "<struct><member><value><int>1</int></value></member></struct>", xXMLParseFailed,
       "OperationReport::DeserializeFrom"},
      {"entries not an array", "<struct><member><name>entries</name><value><int>1</int></value></member></struct>",
       xXMLParseFailed, "OperationReport::DeserializeFrom"},
      {"entry not a struct",
       "<struct><member><name>entries</name><value><array><data><value><int>1</int></value></data></array>"
       "</value></member></struct>",
       xXMLParseFailed, "OperationReport::DeserializeFrom"},
      {"entry member without value",
       "<struct><member><name>entries</name><value><array><data><value><struct><member><name>path</name>"
       "</member></struct></value></data></array></value></member></struct>",
       xXMLParseFailed, "OperationReport::DeserializeEntryFrom"},
  };
  for (const Case& c : kCases) {
    TXMLDocument xml;
    // The cases are well-formed XML, so parsing has to succeed and the failure can only come from
    // DeserializeFrom.
    ASSERT_EQ(xml.Parse((std::string("<value>") + c.value + "</value>").c_str(), false), 1) << c.name;
    OperationReport report;
    OVException e = ExpectFailure([&] { report.DeserializeFrom(xml.GetRoot()); });
    EXPECT_EQ(e.GetCode(), c.code) << c.name;
    EXPECT_STREQ(e.GetFirstFrame().function, c.function) << c.name;
  }
}

TEST(OperationReportStruct, ActiveOperationsBecomeEntries) {
  ActiveOperationList list;
  ActiveOperation a(&list, kOpRead, "/r");
  a.SetProgress(10, 20);
  ActiveOperation b(&list, kOpChkDsk, nullptr);
  // With a null report the function creates one that the caller owns. Given an existing report it
  // appends and returns that same pointer, which must not get a second owner.
  std::unique_ptr<OperationReport> report(AddActiveOperationsToReport(list, nullptr));
  ASSERT_EQ(report->GetCount(), 2);
  EXPECT_EQ(report->GetFirst()->operationID, a.operationID);
  EXPECT_EQ(report->GetFirst()->totalProgress, 10);
  EXPECT_EQ(report->GetFirst()->maxProgress, 20);
  EXPECT_STREQ(report->GetTail()->path, "");
  EXPECT_EQ(AddActiveOperationsToReport(list, report.get()), report.get());
  EXPECT_EQ(report->GetCount(), 4);
}

TEST(OperationReportDocument, RunningOnly) {
  ActiveOperationList list;
  ActiveOperation a(&list, kOpWrite, "/a & <b>.txt");
  a.SetProgress(5, 9);
  // The old text must vanish: the writer replaces the contents of out. A null queue report leaves
  // out the queuedOperations element, whereas an empty report still writes it without children.
  CStr out("old text");
  WriteOperationReportXML(out, list, nullptr);
  EXPECT_EQ(ToStd(out), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                        "<Write id=\"" + std::to_string(a.operationID) + "\"><path>/a &amp; &lt;b>.txt</path>"
                        "<elapsedTime>" + std::to_string(a.GetElapsedTime()) + "</elapsedTime>"
                        "<progress>5</progress><maxprogress>9</maxprogress></Write>"
                        "</activeOperations></operationReport>");
}

// AddQueuedEntry stores the first 41 entries and only counts the rest. Of i = 0 to 44, the entries
// 41 to 44 overflow, giving 4 extra operations and 1041 + 1042 + 1043 + 1044 = 4170 in size.
TEST(OperationReportDocument, QueuedOperationsAreCappedAt41) {
  OperationReport queued;
  for (int i = 0; i < 45; ++i)
    queued.AddQueuedEntry(i % 2 == 0 ? kOpWrite : kOpSetAttr, ("/q/" + std::to_string(i) + " \"&\"").c_str(), 1000 + i);
  EXPECT_EQ(queued.GetCount(), 41);
  EXPECT_EQ(queued.extraOperations, 4);
  EXPECT_EQ(queued.extraSize, 1041 + 1042 + 1043 + 1044);
  EXPECT_EQ(queued.GetFirst()->operationID, 0);
  EXPECT_EQ(queued.GetFirst()->elapsedTime, 0);
  EXPECT_EQ(queued.GetFirst()->totalProgress, 0);

  ActiveOperationList list;
  ActiveOperation running(&list, kOpRead, "/r");
  CStr out;
  WriteOperationReportXML(out, list, &queued);

  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string output = RunReportPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print(root.tag, [c.tag for c in root])\n"
      "for op in root.find('activeOperations'):\n"
      "    print(op.tag, op.get('id'), op.find('path').text, op.find('progress').text, op.find('maxprogress').text)\n"
      "q = list(root.find('queuedOperations'))\n"
      "print(len(q), q[0].tag, q[0].find('path').text, q[0].find('size').text)\n"
      "print(q[40].tag, q[40].find('path').text, q[40].find('size').text)\n"
      "print(q[-1].tag, q[-1].find('path').text, q[-1].find('size').text)\n",
      ToStd(out));
  // The 42 children are the 41 stored entries and a closing Extra element, whose path holds the
  // number of operations left out and whose size holds their sum. Index 40 is the last stored
  // entry; 40 is even, hence Write.
  EXPECT_EQ(output, "operationReport ['activeOperations', 'queuedOperations']\n"
                    "Read " + std::to_string(running.operationID) + " /r 0 0\n"
                    "42 Write /q/0 \"&\" 1000\n"
                    "Write /q/40 \"&\" 1040\n"
                    "Extra 4 4170\n");
}

// AddEntry has no cap, so the writer applies the limit of 41 itself and adds what it leaves out to
// the report's own extras: 43 - 41 + 1 = 3 operations, and 2 * 10 + 5 = 25 in size. An entry's
// size is its maximum progress, the 10 passed here.
TEST(OperationReportDocument, AReportWithMoreThan41EntriesCountsTheRest) {
  OperationReport queued;
  for (int i = 0; i < 43; ++i) queued.AddEntry(kOpWrite, 0, "/x", 10, 0, 0);
  queued.extraOperations = 1;
  queued.extraSize = 5;
  ActiveOperationList list;
  CStr out;
  WriteOperationReportXML(out, list, &queued);
  const std::string text = ToStd(out);
  size_t listed = 0;
  for (size_t at = text.find("<Write>"); at != std::string::npos; at = text.find("<Write>", at + 1)) ++listed;
  EXPECT_EQ(listed, 41u);
  EXPECT_NE(text.find("<Extra><path>3</path><size>25</size></Extra></queuedOperations></operationReport>"),
            std::string::npos) << text;

  OperationReport none;
  WriteOperationReportXML(out, list, &none);
  EXPECT_EQ(ToStd(out), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                        "</activeOperations><queuedOperations></queuedOperations></operationReport>");
}

}  // namespace
