// The error list: newest first, replacement and clearing by key, the
// connection's own errors left out, and at most one notification a minute.
#include "monitor/app/ErrorList.h"

#include <gtest/gtest.h>

#include "foundation/errors/OVErrorCode.h"

namespace {

ErrorListEntry Entry(int key, const char* text, int code = xFailed) {
  ErrorListEntry e;
  e.severity = 2;
  e.error = OVException(code);
  e.error.SetExceptionActivityID(key);
  e.text = text;
  return e;
}

std::vector<std::string> Texts(const ErrorList& list) {
  std::vector<std::string> out;
  ErrorListEntry e;
  for (size_t i = 0; list.Get(i, e); ++i) out.push_back(e.text);
  return out;
}

TEST(ErrorListTest, KeysReplaceAndClearEntries) {
  ErrorList list;
  list.Add(Entry(0, "a"));
  list.Add(Entry(0, "b"));
  list.Add(Entry(7, "disk 7 old"));
  list.Add(Entry(8, "disk 8"));
  list.Add(Entry(7, "disk 7 new"));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"disk 7 new", "disk 8", "b", "a"}));
  EXPECT_TRUE(list.RemoveByKey(8));
  EXPECT_FALSE(list.RemoveByKey(9));
  // Key 0 clears the newest of the unkeyed entries only.
  EXPECT_TRUE(list.RemoveByKey(0));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"disk 7 new", "a"}));
}

// The service and the monitor number their activities each from 1: the
// monitor withdrawing its own error 1 (the service connection's, once a
// start succeeds) must leave the service's failed log-in 1 listed, and the
// service's withdrawal must not take the monitor's entry.
TEST(ErrorListTest, TheServiceAndTheMonitorKeyTheirEntriesApart) {
  ErrorList list;
  ErrorListEntry own = Entry(1, "monitor 1");
  own.fromMonitor = true;
  list.Add(Entry(1, "service 1"));
  list.Add(own);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"monitor 1", "service 1"})) << "neither replaces the other";
  EXPECT_TRUE(list.RemoveByKey(1, true));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"service 1"}));
  EXPECT_FALSE(list.RemoveByKey(1, true));
  list.Add(own);
  EXPECT_TRUE(list.RemoveByKey(1));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"monitor 1"}));
  EXPECT_FALSE(list.RemoveByKey(1));
}

TEST(ErrorListTest, TheConnectionsOwnErrorsAreNotListed) {
  struct Case {
    int code;
    bool listed;
  };
  for (const Case& c : {Case{xBadObjectHandle, false}, Case{xMethodCallBeforeHello, false},
                        Case{xManagerNotAvailable, true}, Case{xFailed, true}}) {
    EXPECT_EQ(ErrorList::Accepts(OVException(c.code)), c.listed) << c.code;
  }
}

TEST(ErrorListTest, TenErrorsInAMinuteAreToldOnce) {
  ErrorList list;
  int told = 0;
  for (int i = 0; i < 10; ++i) {
    list.Add(Entry(0, "e"));
    if (list.TakeNotification(1000 + i * 5)) ++told;
  }
  EXPECT_EQ(list.Count(), 10u);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(list.TakeNotification(1059));
  EXPECT_TRUE(list.TakeNotification(1060));
  // The first ever is told whatever the clock says.
  ErrorList fresh;
  EXPECT_TRUE(fresh.TakeNotification(5));
}

TEST(ErrorListTest, NoticesAndDetailLines) {
  struct Case {
    int severity;
    const char* title;
    const char* message;
  };
  const Case kCases[] = {
      {0, "Orvane Information", "A new message is available. Check the monitor window for details."},
      {1, "Orvane Warning", "A warning was reported. Check the monitor window for details."},
      {2, "Orvane Error", "An error was encountered. Check the monitor window for details."},
  };
  for (const Case& c : kCases) {
    const ErrorNotice n = ErrorList::NoticeFor(c.severity);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.message, c.message);
  }
  ErrorListEntry plain;
  EXPECT_EQ(plain.DetailLine(), "");
  ErrorListEntry named;
  named.error = OVException(xFileOpenFailed, "f.cpp", 1, "F", "xFileOpenFailed", nullptr, "Unable to open file");
  EXPECT_EQ(named.DetailLine(), "xFileOpenFailed - Unable to open file");
  ErrorListEntry check;
  check.error = OVException(xConsistencyCheck, "f.cpp", 1, "F", "xConsistencyCheck", nullptr, "3 problems found");
  EXPECT_EQ(check.DetailLine(), "3 problems found");
}

}  // namespace
