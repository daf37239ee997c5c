// The main window's words: durations, the last and next backup lines, and
// the pending list kept in step with the service's reports.
#include "monitor/app/StatusTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/IOVLogger.h"
#include "disk/OperationReport.h"

namespace {

// The two flags choose the smallest unit shown, and the larger units can drop it again. The rows
// fix where that happens, so a change of rounding in FormatDuration shows up here first.
TEST(StatusTextsTest, DurationsReadAsPeopleSayThem) {
  struct Case {
    int64 seconds;
    // With both flags off, 3600 gives "1 hour" and 1800 only "Less than an hour". With minutes
    // alone, 45 gives "Less than a minute", while seconds_ lets 15 read "15 seconds".
    bool minutes;
    bool seconds_;
    const char* text;
  };
  // 90000 is 86400 + 3600, hence "1 day 1 hour". At three days the hours go too: the extra 5000
  // seconds hold a full hour, yet the text is "3 days". Zero with both flags set gives an empty
  // text, and a negative value reads like one under a minute.
  const Case kCases[] = {
      {90000, true, false, "1 day 1 hour"},
      {86400, true, false, "1 day"},
      {86400 + 7200, true, true, "1 day 2 hours"},
      {3 * 86400 + 5000, true, true, "3 days"},
      {7500, true, false, "2 hours 5 minutes"},
      {7200, true, false, "2 hours 0 minute"},
      {3600, false, false, "1 hour"},
      {1800, false, false, "Less than an hour"},
      {45, true, false, "Less than a minute"},
      {15, true, true, "15 seconds"},
      {1, true, true, "1 second"},
      {61, true, true, "1 minute 1 second"},
      {120, true, false, "2 minutes"},
      {0, true, true, ""},
      {-30, true, false, "Less than a minute"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDuration(c.seconds, c.minutes, c.seconds_), c.text) << c.seconds;
  }
}

// What counts is next minus server: 1020 - 1000 is still spelled out as "20 seconds", 45 is not.
// Zero and negative differences both read "Now", so a backup that is overdue never shows a
// negative time.
TEST(StatusTextsTest, TheNextBackupLineCountsDownToNow) {
  struct Case {
    bool scheduled;
    int64 server;
    int64 next;
    const char* label;
  };
  const Case kCases[] = {
      {false, 1000, 2000, "Next scheduled backup: None scheduled"},
      {true, 1000, 1015, "Next scheduled backup: Documents (15 seconds)"},
      {true, 1000, 1020, "Next scheduled backup: Documents (20 seconds)"},
      {true, 1000, 1045, "Next scheduled backup: Documents (Less than a minute)"},
      {true, 1000, 1000, "Next scheduled backup: Documents (Now)"},
      {true, 1000, 900, "Next scheduled backup: Documents (Now)"},
      {true, 0, 3 * 3600 + 12 * 60, "Next scheduled backup: Documents (3 hours 12 minutes)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NextBackupLabel(NextBackupPart(c.scheduled, "Documents", c.server, c.next)), c.label) << c.next;
  }
}

TEST(StatusTextsTest, TheLastBackupLineTellsAgeAndOutcome) {
  // strncpy fills the rest of the kResultBytes with zeros when the text is shorter.
  auto entry = [](uint32 start, int32 duration, int32 errors, const char* result) {
    _BackupLog log;
    log.startTime = start;
    log.duration = duration;
    log.errorCount = errors;
    std::strncpy(log.result, result, _BackupLog::kResultBytes);
    return log;
  };
  // The age runs from the end of the run, startTime + duration = 10500, not from its start. A
  // server time of 18000 therefore gives 7500 seconds, "2 hours 5 minutes ago", and 10100 gives
  // -400, "Less than a minute ago".
  const _BackupLog complete = entry(10000, 500, 0, "COMPLETE");
  const _BackupLog failed = entry(10000, 500, 3, "COMPLETE");
  const _BackupLog lower = entry(10000, 500, 0, "complete");
  const _BackupLog cancelled = entry(10000, 500, 0, "CANCELLED");
  // The service counts what the cancel stopped as errors of the run.
  const _BackupLog cancelledWithErrors = entry(10000, 500, 2, "CANCELED");
  struct Case {
    bool haveConfig;
    // Zero means logging is off and hides even an existing entry, but only with haveConfig set;
    // without a configuration the line says "None".
    int logDuration;
    const _BackupLog* log;
    int64 server;
    const char* label;
  };
  // Only the exact "COMPLETE" is reworded to "Complete"; "complete" passes through as it is. An
  // error count replaces the result of a completed run, but a cancelled run keeps its own word
  // even with 2 errors.
  const Case kCases[] = {
      {true, 0, &complete, 20000, "Last backup: Unknown (Logging disabled)"},
      {false, 0, nullptr, 20000, "Last backup: None "},
      {true, 30, nullptr, 20000, "Last backup: None "},
      {true, 30, &complete, 10500 + 7500, "Last backup: 2 hours 5 minutes ago (Complete)"},
      {true, 30, &failed, 10510, "Last backup: Less than a minute ago (3 errors)"},
      // The service's clock behind the run's end.
      {true, 30, &complete, 10100, "Last backup: Less than a minute ago (Complete)"},
      {true, 30, &lower, 10600, "Last backup: 1 minute ago (complete)"},
      {true, 30, &cancelled, 10600, "Last backup: 1 minute ago (CANCELLED)"},
      {true, 30, &cancelledWithErrors, 10600, "Last backup: 1 minute ago (CANCELED)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LastBackupLabel(LastBackupPart(c.haveConfig, c.logDuration, c.log, c.server)), c.label) << c.label;
  }
}

TEST(StatusTextsTest, EachBackupIsNotifiedOnceAsItStartsAndAsItEnds) {
  // The id also sets startTime, so entries with different ids differ in both. The three entries
  // with id 2 are alternative endings of the same run.
  auto entry = [](int32 id, const char* result, int32 errors) {
    _BackupLog log;
    log.backupID = id;
    log.startTime = static_cast<uint32>(1000 * id);
    log.errorCount = errors;
    std::strncpy(log.result, result, _BackupLog::kResultBytes);
    return log;
  };
  const _BackupLog before = entry(1, "COMPLETE", 0);
  const _BackupLog complete = entry(2, "COMPLETE", 0);
  const _BackupLog withErrors = entry(2, "COMPLETE WITH ERRORS", 3);
  const _BackupLog cancelled = entry(2, "CANCELED", 2);
  const _BackupLog third = entry(3, "COMPLETE", 0);
  struct Look {
    int type;
    // May be null, as in the file-by-file case, where the entry that arrives later still ends the
    // run.
    const _BackupLog* newest;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::vector<std::string> notices;
  };
  // After the start, kEndingLooks looks pass without a new entry, which is enough for the end to
  // be announced as complete anyway.
  std::vector<Look> waitedOut = {{28, &before}};
  for (int i = 0; i < BackupNotices::kEndingLooks; ++i) waitedOut.push_back({0, &before});
  // Twice the wait follows, so a notice wrongly left pending by type 17 would have had time to
  // appear.
  std::vector<Look> preview = {{17, &before}, {17, &before}};
  for (int i = 0; i < 2 * BackupNotices::kEndingLooks; ++i) preview.push_back({0, &before});
  // Type 17 between two looks of type 28 does not split a run, but type 0 does: a following 28
  // first closes the old run as complete, then announces the new one.
  const Case kCases[] = {
      {"search, backup, its entry with the end", {{17, &before}, {28, &before}, {28, &before}, {0, &complete}},
       {"Backup Started", "Backup Complete"}},
      {"the entry a poll after the end", {{28, &before}, {0, &before}, {0, &before}, {0, &withErrors}},
       {"Backup Started", "Backup Complete"}},
      {"cancelled", {{17, &before}, {28, &before}, {0, &before}, {0, &cancelled}}, {"Backup Started", "Backup Cancelled"}},
      {"a search between two phases of one run", {{28, &before}, {17, &before}, {28, &before}, {0, &complete}},
       {"Backup Started", "Backup Complete"}},
      {"a file-by-file backup", {{18, nullptr}, {18, nullptr}, {0, &complete}}, {"Backup Started", "Backup Complete"}},
      {"two runs one after the other", {{28, &before}, {0, &complete}, {28, &complete}, {0, &third}},
       {"Backup Started", "Backup Complete", "Backup Started", "Backup Complete"}},
      {"the next run before the last one's entry", {{28, &before}, {0, &before}, {28, &before}, {0, &complete}},
       {"Backup Started", "Backup Complete", "Backup Started", "Backup Complete"}},
      {"no entry comes: complete after the wait", waitedOut, {"Backup Started", "Backup Complete"}},
      {"a preview is no backup", preview, {}},
  };
  for (const Case& c : kCases) {
    // Update remembers earlier looks, so each case needs a fresh object and its looks in order.
    BackupNotices notices;
    std::vector<std::string> raised;
    for (const Look& look : c.looks) {
      for (const std::string& notice : notices.Update(look.type, look.newest)) raised.push_back(notice);
    }
    EXPECT_EQ(c.notices, raised) << c.what;
  }
}

std::vector<std::string> Lines(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

TEST(StatusTextsTest, ThePendingListFollowsTheReportWithoutNeedlessChanges) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::vector<const char*> queued;  // names of queued deletions
    int extra;
    int64 extraSize;
    std::vector<std::string> after;
  };
  // Lines are compared from the top. A mismatch at the first line rebuilds the list, while a
  // matching start leaves "Delete File d" in place. An additional line already shown keeps its 9
  // though the report says 3. Sizes turn to MB above 1048576 bytes, which itself still reads 1024
  // KB.
  const Case kCases[] = {
      {"the first three of four stay, the fourth is left", Lines({"Delete File a", "Delete File b", "Delete File c",
                                                                  "Delete File d"}),
       {"a", "b", "c"}, 0, 0, Lines({"Delete File a", "Delete File b", "Delete File c", "Delete File d"})},
      {"a new first line empties the list and fills it again", Lines({"Delete File a", "Delete File b"}),
       {"z", "a"}, 0, 0, Lines({"Delete File z", "Delete File a"})},
      {"an empty report empties the list", Lines({"Delete File a"}), {}, 0, 0, Lines({})},
      {"more operations than listed in MB", Lines({}), {"a"}, 5, 2097152,
       Lines({"Delete File a", "Additional Pending Activity: 5 operations  (2 MB)"})},
      {"more operations than listed in KB", Lines({}), {"a"}, 5, 1048576,
       Lines({"Delete File a", "Additional Pending Activity: 5 operations  (1024 KB)"})},
      {"no size, no bracket", Lines({}), {"a"}, 2, 0, Lines({"Delete File a", "Additional Pending Activity: 2 operations "})},
      {"an additional line already last stays as it is",
       Lines({"Delete File a", "Additional Pending Activity: 9 operations "}), {"a"}, 3, 0,
       Lines({"Delete File a", "Additional Pending Activity: 9 operations "})},
      {"no more extras: the additional line goes",
       Lines({"Delete File a", "Additional Pending Activity: 9 operations "}), {"a"}, 0, 0, Lines({"Delete File a"})},
  };
  for (const Case& c : kCases) {
    OperationReport report;
    // Type 2 yields the "Delete File" prefix, and size 0 leaves out the bracket.
    for (const char* name : c.queued) report.AddQueuedEntry(2, name, 0);
    report.extraOperations = c.extra;
    report.extraSize = c.extraSize;
    std::vector<std::string> lines = c.before;
    // A null report stands for nothing pending and must empty the list.
    MergePendingLines(lines, c.queued.empty() && c.extra == 0 ? nullptr : &report);
    EXPECT_EQ(lines, c.after) << c.what;
  }
}

TEST(StatusTextsTest, APendingLineCarriesItsSizeAndKeepsRightToLeftPathsApart) {
  OperationReport report;
  report.AddQueuedEntry(1, "/docs/a.txt", 2048);
  // The expected line has U+2029 between this path and its size. As a paragraph separator it ends
  // the right-to-left run, so the bracket is not reordered into the path.
  report.AddQueuedEntry(1, "/docs/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt", 2048);
  report.AddQueuedEntry(3, "", 0);
  // Entries come back in the order they were added.
  OperationReportEntry* e = report.GetFirst();
  EXPECT_EQ(PendingLine(*e), "Upload /docs/a.txt (2 KB)");
  e = report.GetNext(e);
  EXPECT_EQ(PendingLine(*e), "Upload /docs/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt\u2029 (2 KB)");
  e = report.GetNext(e);
  // With an empty name and size 0 the line is the bare action, without a trailing space.
  EXPECT_EQ(PendingLine(*e), "Delete Directory");
  while (e != nullptr) e = report.GetNext(e);
}

}  // namespace
