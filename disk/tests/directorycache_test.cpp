/*
 * Drives DirectoryCache against a scripted provider, the fixture's cache database and a clock the
 * tests move by hand, so expiry can be tested without waiting. A typical case sets up remote
 * directories, reads or changes them through the cache, then compares three views: the listing the
 * cache returns, the entry in the database, and the provider's counts of listings, checks and
 * flushes. Those counts show whether an answer came from the cache or cost a remote call.
 * Recorders collect flush notifications and error reports, under a lock because they can arrive
 * from the cache's own thread. Start must run before a case touches listings, and the cache must
 * be gone before the database is torn down.
 */
#include "disk/cache/DirectoryCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/tests/support/CacheTestSupport.h"
#include "disk/tests/support/ListingNames.h"
#include "disk/tests/support/TestDirectoryProvider.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/ThreadTestSupport.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/LocalHTTPServer.h"

namespace {

using cachetest::CacheDBFixture;
using cachetest::FakeClock;
using cachetest::TestDirectoryProvider;
using Entry = TestDirectoryProvider::Entry;

// A file name that tells which directory it was listed in.
std::string Tag(std::string path) {
  // "/a/s" becomes "f_a_s". After a rename the file name still spells the old path, which shows
  // that the stored listing was moved and not loaded again.
  std::replace(path.begin(), path.end(), '/', '_');
  return "f" + path;
}

// Sorted, so expectations don't depend on the order in which a listing keeps its entries. The list
// must not be null.
std::vector<std::string> Names(DirectoryList* list) {
  std::vector<std::string> out = disktest::ListedNames(*list);
  std::sort(out.begin(), out.end());
  return out;
}

// Records the flushed-directory notifications.
class FlushRecorder : public FlushedDirectoriesObserver {
 public:
  // The receiver owns the array: the strings are copied into got first, and then the array is
  // deleted here. The lock is needed because a pass may run on the cache's thread while the test
  // thread polls count().
  void OnEvent(void* context, TamberStringArray* paths) override {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> got;
    for (int i = 0; i < paths->GetCount(); ++i) got.emplace_back(*paths->GetAt(i));
    delete paths;
    passes.push_back(got);
    contexts.push_back(context);
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return passes.size();
  }
  std::mutex lock;
  std::vector<std::vector<std::string>> passes;
  std::vector<void*> contexts;
};

// Stands in for the monitor: the reports and withdrawals the cache raises.
class EventRecorder : public IDebugEventReceiver {
 public:
  // The slot holds one receiver, and the destructor sets it to null whoever is registered by then.
  // Two recorders must therefore not overlap in lifetime.
  EventRecorder() { RegisterDebugEventReceiver(DebugEventSlot::Manager, this); }
  ~EventRecorder() { RegisterDebugEventReceiver(DebugEventSlot::Manager, nullptr); }
  void OnDebugPrint(const char*) override {}
  // Keeps the activity ID alone, which the tests compare with the cache's GetExceptionSerial(). A
  // report without an exception is passed over.
  void OnException(int, const OVException* e, const char*) override {
    std::lock_guard<std::mutex> hold(lock);
    if (e != nullptr) reportedSerials.push_back(e->GetExceptionActivityID());
  }
  void OnClearException(unsigned int id) override {
    std::lock_guard<std::mutex> hold(lock);
    cleared.push_back(id);
  }
  std::mutex lock;
  std::vector<int> reportedSerials;
  std::vector<unsigned int> cleared;
};

// The online check answered by a server on 127.0.0.1, or by a port nobody
// listens on.
class OnlineCheckHost {
 public:
  // The handler ignores the request and gives the same 200 answer each time, so the outcome of a
  // check depends solely on which host is set.
  OnlineCheckHost()
      : server_([](int fd, const localhttp::Request&, localhttp::Server&) {
          localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "OK"));
          return true;
        }) {}
  // The check host is shared static state. Members are destroyed after this body, so server_ can
  // still answer here, and the last result the check sees is an online one even if a case stopped
  // while offline.
  ~OnlineCheckHost() { GoOnline(); }
  bool GoOnline() {
    TamberOnlineCheck::SetCheckHost(server_.host().c_str());
    return TamberOnlineCheck::Instance().IsOnline(nullptr);
  }
  // Like GoOnline, returns true when the wanted state was reached, so callers can assert on either
  // of them in the same way.
  bool GoOffline() {
    TamberOnlineCheck::SetCheckHost("127.0.0.1:1");
    return !TamberOnlineCheck::Instance().IsOnline(nullptr);
  }

 private:
  localhttp::Server server_;
};

class DirectoryCacheTest : public CacheDBFixture {
 protected:
  void SetUp() override {
    CacheDBFixture::SetUp();
    cache = std::make_unique<DirectoryCache>();
  }
  void TearDown() override {
    // The cache works on the database through the raw pointer given to Start, so it has to be
    // destroyed before the fixture takes the database down.
    cache.reset();
    CacheDBFixture::TearDown();
  }
  // Expiry 120 s, no periodic flush.
  void Start(int expire = 120, int flush = DirectoryCache::kNever) {
    cache->Start(&provider, db.get(), expire, flush);
  }
  // The database's entry once the check times the cache noted are written.
  CacheEntry* Cached(const char* path) {
    // Without this write, lastcheck in the database could lag behind what the cache already goes
    // by. A non-null result is put in a CacheEntryHolder by the callers.
    cache->WritePendingCheckTimes();
    return db->GetCacheEntry(path);
  }
  bool IsDirty(const char* path) {
    // Reads the database directly and doesn't write pending check times. A path without an entry
    // also gives false, so a false result alone doesn't prove that the directory is still cached.
    CacheEntryHolder e(db.get(), db->GetCacheEntry(path));
    return e && e->dirty;
  }
  std::vector<std::string> Listing(const char* path) {
    DirectoryListHolder list(cache->GetCachedDirectoryListing(path));
    return list ? Names(list.get()) : std::vector<std::string>{"<none>"};
  }

  // Declared before the cache, so it is destroyed after it.
  TestDirectoryProvider provider;
  std::unique_ptr<DirectoryCache> cache;
};

TEST_F(DirectoryCacheTest, IntervalsBelowFiveBecomeFive) {
  struct Case {
    int given, expected;
  };
  // 4 is raised to 5 while 5 stays. Of the negative values, -1 passes through unchanged, but -7 is
  // treated like any other value that is too small and becomes 5.
  const Case kCases[] = {{0, 5}, {1, 5}, {4, 5}, {5, 5}, {-1, -1}, {120, 120}, {-7, 5}};
  for (const Case& c : kCases) {
    cache->SetExpireIntervals(c.given, c.given);
    EXPECT_EQ(cache->GetExpireInterval(), c.expected) << c.given;
    EXPECT_EQ(cache->GetFlushInterval(), c.expected) << c.given;
  }
}

TEST_F(DirectoryCacheTest, ANetworkListingIsReturnedAsItCameAndStored) {
  Start();
  provider.SetDirectory("/d", {{"a"}, {"b", true}});
  DirectoryListHolder first(cache->GetCachedDirectoryListing("/d"));
  ASSERT_TRUE(first);
  // The first caller gets the very object the provider built, not a copy read back from the
  // database.
  EXPECT_EQ(first.get(), provider.lastListing());
  EXPECT_EQ(provider.listings(), 1);

  DirectoryListHolder second(cache->GetCachedDirectoryListing("/d"));
  ASSERT_TRUE(second);
  // A different object with the listing count still at 1 means this one was served from the cache.
  // The first holder is still alive, so its address can't have been reused by chance.
  EXPECT_NE(second.get(), provider.lastListing());
  EXPECT_EQ(provider.listings(), 1);
  EXPECT_EQ(Names(second.get()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(second->FindByName("b")->isDirectory);
  CacheEntryHolder entry(db.get(), Cached("/d"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::string(entry->etag), provider.DirectoryToken("/d"));
  EXPECT_FALSE(entry->dirty);

  std::unique_ptr<DirectoryEntry> a(cache->GetCachedDirectoryEntry("/d", "a"));
  ASSERT_TRUE(a);
  EXPECT_STREQ(a->path, "/d/a");
  // A name absent from a cached listing gives null without asking the provider again, as the
  // unchanged count below shows.
  EXPECT_EQ(cache->GetCachedDirectoryEntry("/d", "zz"), nullptr);
  EXPECT_EQ(provider.listings(), 1);
}

TEST_F(DirectoryCacheTest, ADirectoryMissingRemotelyGivesNullAndCachesNothing) {
  Start();
  EXPECT_EQ(cache->GetCachedDirectoryListing("/none"), nullptr);
  EXPECT_EQ(cache->GetCachedDirectoryEntry("/none", "a"), nullptr);
  // The failed lookup leaves no entry behind, not even an empty one.
  EXPECT_EQ(Cached("/none"), nullptr);
  // Changes to it are ignored.
  cache->RemoveCachedDirectoryEntry("/none", "a");
  EXPECT_EQ(Cached("/none"), nullptr);
}

// With loading at time T, the listing is served unchecked up to T+120 and checked at T+121. That
// check sets lastcheck to T+121, so the next one is due after T+241; the step of 121 below reaches
// T+242.
TEST_F(DirectoryCacheTest, AListingIsCheckedOnlyAfterItsIntervalAndReloadedOnlyWhenChanged) {
  Start(120);
  provider.SetDirectory("/d", {{"a"}});
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"a"});

  FakeClock::Advance(120);  // lastcheck + interval == now: not yet expired
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"a"});
  EXPECT_EQ(provider.checks(), 0);

  FakeClock::Advance(1);  // expired, unchanged: one check, no reload
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"a"});
  EXPECT_EQ(provider.checks(), 1);
  EXPECT_EQ(provider.listings(), 1);
  {
    CacheEntryHolder entry(db.get(), Cached("/d"));
    EXPECT_EQ(entry->lastcheck, FakeClock::Now());
  }

  provider.SetDirectory("/d", {{"b"}, {"c"}});  // changed elsewhere
  // The remote change stays unseen here because the interval since the last check has not run out.
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"a"});
  FakeClock::Advance(121);
  EXPECT_EQ(Listing("/d"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(provider.checks(), 2);
  EXPECT_EQ(provider.listings(), 2);

  // Expiring the whole cache makes the next use check at once.
  cache->ExpireDirectoryCache();
  EXPECT_EQ(Listing("/d"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(provider.checks(), 3);

  // A directory gone remotely is dropped at its next check.
  provider.RemoveDirectory("/d");
  // The check after the expiry noted the current time, so a full interval has to pass again before
  // the removal can be noticed.
  FakeClock::Advance(121);
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(Cached("/d"), nullptr);
}

// The time of a check that found a listing unchanged counts at once, before
// it reaches the database; an expiry of the whole cache wins over a time
// noted before it, also once the noted times are written.
TEST_F(DirectoryCacheTest, ANotedCheckTimeCountsAtOnceAndNeverOutlivesAnExpiry) {
  Start(120);
  provider.SetDirectory("/d", {{"a"}});
  provider.SetDirectory("/e", {{"b"}});
  Listing("/d");
  Listing("/e");
  FakeClock::Advance(121);
  Listing("/d");
  Listing("/e");
  EXPECT_EQ(provider.checks(), 2);
  // Read through Listing and not Cached, because Cached would write the noted times and hide
  // whether they count while still pending.
  Listing("/d");
  Listing("/e");
  EXPECT_EQ(provider.checks(), 2) << "a noted check must count before it is written";

  cache->ExpireDirectoryCache();
  // Written after the expiry on purpose: if the times noted earlier still reached the database,
  // they would make both listings look fresh again and undo the expiry.
  cache->WritePendingCheckTimes();
  Listing("/d");
  EXPECT_EQ(provider.checks(), 3) << "the expiry must win over the time noted before it";
  {
    CacheEntryHolder entry(db.get(), Cached("/d"));
    EXPECT_EQ(entry->lastcheck, FakeClock::Now());
    // "/e" has not been read since the expiry, so it keeps the 0 that the expiry left. "/d" was
    // checked again and carries the current time.
    CacheEntryHolder other(db.get(), Cached("/e"));
    EXPECT_EQ(other->lastcheck, 0);
  }
}

TEST_F(DirectoryCacheTest, NeverExpiringListingsAreNeverChecked) {
  Start(DirectoryCache::kNever);
  provider.SetDirectory("/d", {{"a"}});
  Listing("/d");
  // More than three years pass and the remote directory changes, yet the old listing is served
  // without a single check.
  FakeClock::Advance(100000000);
  provider.TouchDirectory("/d");
  EXPECT_EQ(Listing("/d"), std::vector<std::string>{"a"});
  EXPECT_EQ(provider.checks(), 0);
}

TEST_F(DirectoryCacheTest, TheProviderCanAskForANewListingToBeDirty) {
  Start();
  provider.SetDirectory("/d", {{"a"}});
  provider.SetMarkDirty("/d", true);
  Listing("/d");
  // No local change was made, so the flag can come only from the provider's request.
  EXPECT_TRUE(IsDirty("/d"));
}

TEST_F(DirectoryCacheTest, LocalChangesLoadTheListingFirstAndStampTheParent) {
  Start();
  provider.SetDirectory("/p", {{"d", true, 0, 5}});
  provider.SetDirectory("/p/d", {{"x"}, {"y"}});

  FakeClock::Advance(30);
  // Neither directory is cached yet. The call loads "/p/d", removes "x", then loads "/p" and sets
  // the modified time of its entry "d" to the current time, which leaves both directories dirty.
  cache->RemoveCachedDirectoryEntry("/p/d", "x");
  EXPECT_EQ(provider.listings(), 2);  // the directory, then its parent
  EXPECT_EQ(Listing("/p/d"), std::vector<std::string>{"y"});
  EXPECT_TRUE(IsDirty("/p/d"));
  EXPECT_TRUE(IsDirty("/p"));
  std::unique_ptr<DirectoryEntry> d(cache->GetCachedDirectoryEntry("/p", "d"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->modifiedTime, FakeClock::Now());

  DirectoryEntry z("/p/d/z", false, 42, 7, 0);
  z.SetModifiedTimeAttr(99);
  // "z" is not in the listing yet, so the update adds it. Its size and modified-time attribute
  // must survive being stored, and with both directories cached no further remote listing is
  // needed.
  cache->UpdateCachedDirectoryEntry("/p/d", &z);
  std::unique_ptr<DirectoryEntry> back(cache->GetCachedDirectoryEntry("/p/d", "z"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fileSize, 42);
  EXPECT_EQ(back->GetModifiedTimeAttr(0), 99);
  EXPECT_EQ(provider.listings(), 2);
}

TEST_F(DirectoryCacheTest, RenameMovesTheListingsBelowOnly) {
  Start();
  struct Case {
    const char* from;
    const char* to;
    const char* bystander;  // a directory whose name the old one's pattern would match
  };
  // Each bystander catches one way of matching too much. "/ab" shares the plain prefix "/a". As
  // patterns, "[2019]" would match the single "2" in "/Photos 2", "%_" would match the "xy" in
  // "/100xydone", and "?" would match the "X" in "/qX". The old path must therefore be matched
  // literally, and below it only after a slash.
  const Case kCases[] = {
      {"/a", "/b", "/ab"},
      {"/Photos [2019]", "/Photos 2020", "/Photos 2"},
      {"/100%_done", "/done", "/100xydone"},
      {"/q?", "/q", "/qX"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    const std::string from = c.from, to = c.to;
    for (const std::string& p : {from, from + "/s", from + "/s/t", std::string(c.bystander),
                                 std::string(c.bystander) + "/s", to})
      provider.SetDirectory(p, {{Tag(p)}});
    for (const std::string& p : {from, from + "/s", from + "/s/t", std::string(c.bystander),
                                 std::string(c.bystander) + "/s", to})
      Listing(p.c_str());
    // An entry exists at the target both before and after the rename, so the ID is what tells the
    // replaced listing from the moved one.
    CacheEntryHolder oldTarget(db.get(), Cached(c.to));
    const int64 oldTargetId = oldTarget->cacheid;

    FakeClock::Advance(10);
    cache->RenamePath(c.from, c.to, CStr("moved-token"));
    CacheEntryHolder moved(db.get(), Cached(c.to));
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->cacheid, oldTargetId);  // the listing at the target was dropped
    EXPECT_EQ(std::string(moved->etag), "moved-token");
    EXPECT_EQ(moved->lastcheck, FakeClock::Now());
    for (const std::string& p : {from, from + "/s", from + "/s/t"}) EXPECT_EQ(Cached(p.c_str()), nullptr) << p;
    for (const std::string& p : {to + "/s", to + "/s/t", std::string(c.bystander), std::string(c.bystander) + "/s"}) {
      CacheEntryHolder e(db.get(), Cached(p.c_str()));
      EXPECT_TRUE(e) << p;
    }
    const int listings = provider.listings();
    // The provider has no directory at the new deep path, so a reload could not produce this file.
    // In the first case "/b/s/t" must still list "f_a_s_t", with no new remote listing.
    EXPECT_EQ(Listing((to + "/s/t").c_str()), std::vector<std::string>{Tag(from + "/s/t")});
    EXPECT_EQ(provider.listings(), listings);
    cache->ClearDirectoryCache();
  }
}

TEST_F(DirectoryCacheTest, DeletingADirectoryDropsItsSubdirectoriesOnly) {
  Start();
  // "/ab" shares the prefix without being below "/a", and "/[a]" is a name that would match "/a"
  // if it were read as a pattern. Both must survive.
  for (const char* p : {"/a", "/a/b", "/a/b/c", "/ab", "/[a]"}) {
    provider.SetDirectory(p, {});
    Listing(p);
  }
  cache->DeleteCachedDirectoryAndSubdirectories("/a");
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(Cached(p), nullptr) << p;
  for (const char* p : {"/ab", "/[a]"}) {
    CacheEntryHolder e(db.get(), Cached(p));
    EXPECT_TRUE(e) << p;
  }
}

TEST_F(DirectoryCacheTest, NewDirectoriesTokensAndDirtyFlags) {
  Start();
  cache->AddNewCachedDirectory("/new", CStr("t0"));
  // The new directory is served as an empty listing straight from the cache; the provider was
  // never told about it and is not asked.
  EXPECT_EQ(Listing("/new"), std::vector<std::string>{});
  EXPECT_EQ(provider.listings(), 0);

  FakeClock::Advance(50);
  cache->UpdateCachedDirectoryEtag("/new", CStr("t1"));
  {
    CacheEntryHolder e(db.get(), Cached("/new"));
    EXPECT_EQ(std::string(e->etag), "t1");
    EXPECT_EQ(e->lastcheck, FakeClock::Now());
  }
  cache->UpdateCachedDirectoryEtag("/missing", CStr("t"));  // nothing to update

  DirectoryEntry f("/new/f", false, 1, 1, 0);
  cache->UpdateCachedDirectoryEntry("/new", &f);
  ASSERT_TRUE(IsDirty("/new"));
  FakeClock::Advance(50);
  // With false and no token, just the flag is cleared. The token stays "t1" and lastcheck stays at
  // the time of the token update, 50 seconds ago.
  cache->ClearDirtyFlag("/new", false, nullptr);
  {
    CacheEntryHolder e(db.get(), Cached("/new"));
    EXPECT_FALSE(e->dirty);
    EXPECT_EQ(std::string(e->etag), "t1");
    EXPECT_EQ(e->lastcheck, FakeClock::Now() - 50);
  }
  cache->UpdateCachedDirectoryEntry("/new", &f);
  const CStr t2("t2");
  // With true and a token, the entry also takes the new token and counts as checked now.
  cache->ClearDirtyFlag("/new", true, &t2);
  CacheEntryHolder e(db.get(), Cached("/new"));
  EXPECT_EQ(std::string(e->etag), "t2");
  EXPECT_EQ(e->lastcheck, FakeClock::Now());

  cache->RemoveCachedDirectory("/new");
  EXPECT_EQ(Cached("/new"), nullptr);
}

TEST_F(DirectoryCacheTest, AFlushPassWritesDirtyDirectoriesAndTellsObservers) {
  Start();
  EventRecorder events;
  FlushRecorder observer;
  int context = 0;
  cache->AddObserver(&observer, &context);
  for (const char* p : {"/one", "/two", "/clean"}) {
    provider.SetDirectory(p, {{"x"}});
    Listing(p);
  }
  cache->RemoveCachedDirectoryEntry("/one", "x");
  cache->RemoveCachedDirectoryEntry("/two", "x");
  // The touch changes the remote token after "/two" was cached. Its local change is still flushed,
  // but the cached listing no longer matches the remote one and must not be kept.
  provider.TouchDirectory("/two");  // changed elsewhere meanwhile

  cache->FlushDirtyDirectories();
  EXPECT_EQ(provider.flushed(), (std::vector<std::string>{"/one", "/two"}));
  ASSERT_EQ(observer.count(), 1u);
  EXPECT_EQ(observer.passes[0], (std::vector<std::string>{"/one", "/two"}));
  EXPECT_EQ(observer.contexts[0], &context);
  {
    CacheEntryHolder one(db.get(), Cached("/one"));
    EXPECT_FALSE(one->dirty);
    // The entry takes over the directory's current remote token, so the cache's own write is not
    // mistaken for a change made elsewhere.
    EXPECT_EQ(std::string(one->etag), provider.DirectoryToken("/one"));
  }
  EXPECT_EQ(Cached("/two"), nullptr);  // its stale listing was dropped
  // A pass without failures withdraws the cache's error report, exactly once and under its own
  // serial.
  EXPECT_EQ(events.cleared, std::vector<unsigned int>{static_cast<unsigned int>(cache->GetExceptionSerial())});

  // A pass over nothing dirty writes nothing and tells nobody.
  cache->FlushDirtyDirectories();
  EXPECT_EQ(observer.count(), 1u);
  // The observer lives on this stack frame, while the cache lives until TearDown.
  cache->RemoveObserver(&observer);
}

// A flush failure leaves the directory dirty for a later pass; a transient
// network failure while offline ends the pass, any other goes on.
TEST_F(DirectoryCacheTest, FlushFailuresKeepDirectoriesDirty) {
  struct Case {
    const char* name;
    int code;
    bool offline;
    std::vector<std::string> flushed;
  };
  // "/f1" fails in both cases. Offline, the pass ends there, so "/f2" is not written and stays
  // dirty. With the refusal, the pass goes on and "/f2" is flushed and becomes clean.
  const Case kCases[] = {
      {"offline network failure", xConnectFailed, true, {}},
      {"storage refusal", xHTTPBadResult, false, {"/f2"}},
  };
  OnlineCheckHost online;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DirectoryCache flushing;
    TestDirectoryProvider remote;
    flushing.Start(&remote, db.get(), 120, DirectoryCache::kNever);
    // The cases share one database, and the previous case leaves "/f1" dirty. Its entries are
    // dropped so that this pass sees just its own changes.
    db->RemoveCacheEntriesByType(kCacheEntryDirectory);
    for (const char* p : {"/f1", "/f2"}) {
      remote.SetDirectory(p, {{"x"}});
      flushing.RemoveCachedDirectoryEntry(p, "x");
    }
    remote.FailFlush("/f1", OVException(c.code, __FILE__, __LINE__, "test", OVErrorCodeName(c.code),
                                        static_cast<const OVException*>(nullptr), "refused"));
    if (c.offline) {
      ASSERT_TRUE(online.GoOffline());
    }
    // Created after the setup, so the reports it holds come from the flush pass.
    EventRecorder events;
    flushing.FlushDirtyDirectories();
    ASSERT_TRUE(online.GoOnline());

    EXPECT_EQ(remote.flushed(), c.flushed);
    EXPECT_TRUE(IsDirty("/f1"));
    // "/f2" is dirty exactly when the pass stopped before reaching it.
    EXPECT_EQ(IsDirty("/f2"), c.flushed.empty());
    EXPECT_TRUE(events.cleared.empty());
    std::lock_guard<std::mutex> hold(events.lock);
    ASSERT_FALSE(events.reportedSerials.empty());
    EXPECT_EQ(events.reportedSerials[0], flushing.GetExceptionSerial());
  }
}

TEST_F(DirectoryCacheTest, TheThreadFlushesOncePerIntervalWhileOnline) {
  OnlineCheckHost online;
  ASSERT_TRUE(online.GoOnline());
  FlushRecorder observer;
  cache->AddObserver(&observer, nullptr);
  Start(120, 5);
  provider.SetDirectory("/t", {{"x"}, {"y"}});
  cache->RemoveCachedDirectoryEntry("/t", "x");

  // The thread takes its first reading of the clock when it starts, which on
  // a busy machine can come after any one step of the clock: keep the clock
  // moving until a pass has flushed.
  EXPECT_TRUE(testenv::WaitFor([&] {
    if (observer.count() >= 1) return true;
    // Each step of 6 seconds exceeds the 5-second flush interval, so one step after the thread's
    // first reading is enough to make a pass due. The real sleep gives the thread time to run
    // between steps.
    FakeClock::Advance(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return false;
  }));
  EXPECT_EQ(provider.flushed(), std::vector<std::string>{"/t"});
  EXPECT_FALSE(IsDirty("/t"));

  // Stop writes what is still dirty.
  cache->RemoveCachedDirectoryEntry("/t", "y");
  // The clock has not moved since the last pass, so this second write comes from Stop and not from
  // the interval.
  cache->Stop();
  EXPECT_EQ(provider.flushed(), (std::vector<std::string>{"/t", "/t"}));
  EXPECT_FALSE(cache->IsRunning());
  cache->RemoveObserver(&observer);
}

TEST_F(DirectoryCacheTest, WithoutAFlushIntervalNothingIsWritten) {
  Start(120, DirectoryCache::kNever);
  provider.SetDirectory("/t", {{"x"}});
  cache->RemoveCachedDirectoryEntry("/t", "x");
  // With a flush interval, Stop writes what is dirty; with kNever it must leave the change in the
  // database, still marked dirty.
  cache->Stop();
  EXPECT_TRUE(provider.flushed().empty());
  EXPECT_TRUE(IsDirty("/t"));
}

TEST_F(DirectoryCacheTest, ConcurrentChangesAllLand) {
  Start();
  provider.SetDirectory("/shared", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The threads share
    // "/shared", and each also has a directory of its own, so changes both to one listing and to
    // different listings overlap.
    threads.emplace_back([&, t] {
      const std::string own = "/own" + std::to_string(t);
      provider.SetDirectory(own, {});
      for (int i = 0; i < 25; ++i) {
        // Names such as "2-7" are unique across threads, so a lost update shows up as a count
        // below 4 x 25 = 100.
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        DirectoryEntry shared(("/shared/" + name).c_str(), false, i, 0, 0);
        DirectoryEntry mine((own + "/" + name).c_str(), false, i, 0, 0);
        cache->UpdateCachedDirectoryEntry("/shared", &shared);
        cache->UpdateCachedDirectoryEntry(own.c_str(), &mine);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Listing("/shared").size(), 100u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(Listing(("/own" + std::to_string(t)).c_str()).size(), 25u);
}

}  // namespace
