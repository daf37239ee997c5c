#include "disk/cache/FileCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/formats/LegacyObjectName.h"
#include "disk/tests/support/CacheTestSupport.h"
#include "disk/tests/support/TestDirectoryProvider.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/tests/support/ThreadTestSupport.h"

namespace {

using cachetest::CacheDBFixture;
using cachetest::FakeClock;
using cachetest::TestDirectoryProvider;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

std::string ReadAll(FILE* f) {
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
  return out;
}

class FileCacheTest : public CacheDBFixture {
 protected:
  void SetUp() override {
    CacheDBFixture::SetUp();
    folder = dir.path() + "/copies/";
    ASSERT_TRUE(CreateDirUTF8((dir.path() + "/copies").c_str()));
    cache = std::make_unique<FileCache>();
  }
  void TearDown() override {
    cache.reset();
    CacheDBFixture::TearDown();
  }
  void Start(int64 maxBytes = 0, int expire = 120) {
    cache->Start(&provider, db.get(), folder.c_str(), expire, maxBytes);
  }

  // A committed copy of path with content; its last check is the clock's
  // time now.
  int64 Commit(const char* path, const std::string& content, const char* etag = "tok", int type = kCacheEntryFile) {
    int64 id = 0;
    FILE* f = cache->GetWriteHandle(&id);
    std::fwrite(content.data(), 1, content.size(), f);
    const CStr token(etag);
    cache->CloseWriteHandle(f, id, true, path, &token, type);
    return id;
  }
  // The content of path's copy, or "<none>".
  std::string Read(const char* path, bool check = false) {
    int64 id = 0;
    FILE* f = cache->GetReadHandle(path, check, &id, nullptr);
    if (f == nullptr) return "<none>";
    std::string content = ReadAll(f);
    cache->CloseCachedFile(f, id);
    return content;
  }
  std::vector<std::string> CachedPaths() {
    std::vector<std::string> out;
    CacheEntryListHolder list(db.get(), db->GetCacheEntriesByType(kCacheEntryFile));
    if (list)
      for (CacheEntry* e = list->GetFirst(); e != nullptr; e = list->GetNext(e)) out.emplace_back(e->path);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool CopyExists(int64 id) { return FileExistsUTF8(cache->GetCachedFilePath(id)); }

  std::string folder;
  TestDirectoryProvider provider;
  std::unique_ptr<FileCache> cache;
};

TEST_F(FileCacheTest, CommittedCopiesAreReadBackAndCounted) {
  Start();
  const int64 id = Commit("/f", "hello");
  EXPECT_EQ(ToStd(cache->GetCachedFilePath(id)), folder + "cf-" + std::to_string(id) + ".tmp");
  EXPECT_EQ(Read("/f"), "hello");
  EXPECT_EQ(cache->GetCacheSize(), 5);
  int64 openId = 0;
  CStr etag;
  FILE* f = cache->OpenCachedFile("/f", false, &openId, false, &etag);  // "r+b"
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(openId, id);
  EXPECT_EQ(ToStd(etag), "tok");
  EXPECT_TRUE(cache->IsFileOpen(id));
  cache->CloseCachedFile(f, openId);
  EXPECT_FALSE(cache->IsFileOpen(id));
  EXPECT_EQ(Read("/missing"), "<none>");

  // A second commit of the path replaces the first copy.
  const int64 second = Commit("/f", "hello, world");
  EXPECT_NE(second, id);
  EXPECT_FALSE(CopyExists(id));
  EXPECT_EQ(Read("/f"), "hello, world");
  EXPECT_EQ(cache->GetCacheSize(), 12);

  // A discarded write leaves counter and entries as they were.
  int64 discarded = 0;
  FILE* w = cache->GetWriteHandle(&discarded);
  std::fputs("partial", w);
  cache->CloseWriteHandle(w, discarded, false, nullptr, nullptr, kCacheEntryFile);
  EXPECT_FALSE(CopyExists(discarded));
  EXPECT_EQ(db->GetCacheEntryByID(discarded), nullptr);
  EXPECT_EQ(cache->GetCacheSize(), 12);
  cache->CloseWriteHandle(nullptr, 0, true, "/x", nullptr, kCacheEntryFile);  // nothing

  OVException e = ExpectFailure([&] { cache->ReleaseOpenFile(999); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "NULL != ofp");
}

TEST_F(FileCacheTest, AStartDeletesIncomingCopiesOfAnEarlierRunAndLoadsTheCounter) {
  Start();
  Commit("/kept", "12345");
  Commit("/queued", "123", "", kCacheEntryQueued);
  int64 orphan = 0;
  FILE* f = cache->GetWriteHandle(&orphan);
  std::fputs("half", f);
  std::fclose(f);  // the program ends here without closing through the cache

  FileCache next;
  next.Start(&provider, db.get(), folder.c_str(), 120, 0);
  EXPECT_FALSE(CopyExists(orphan));
  EXPECT_EQ(db->GetCacheEntryByID(orphan), nullptr);
  EXPECT_EQ(next.GetCacheSize(), 5);  // only cached copies count
}

TEST_F(FileCacheTest, ACopyThatCannotBeCreatedFails) {
  Start();
  ASSERT_EQ(RemoveDirUTF8((dir.path() + "/copies").c_str()), 0);
  int64 id = -1;
  OVException e = ExpectFailure([&] { cache->GetWriteHandle(&id); });
  EXPECT_EQ(e.GetCode(), xFileOpenFailed);
  EXPECT_EQ(ErrorDetails(e).rfind("Path: " + folder + "cf-1.tmp Error: ", 0), 0u) << ErrorDetails(e);
  EXPECT_NE(ErrorDetails(e).find("(2)"), std::string::npos);
  // The incoming entry stays until the next start.
  CacheEntryListHolder incoming(db.get(), db->GetCacheEntriesByType(kCacheEntryIncoming));
  EXPECT_TRUE(incoming);
}

// A copy whose last bytes never reached the disk must not stand for the
// remote file.
TEST_F(FileCacheTest, ACopyThatWasNotWrittenWholeIsNeverCommitted) {
  Start();
  const int64 next = 1;  // the first id of a new database
  ASSERT_EQ(symlink("/dev/full", (folder + "cf-" + std::to_string(next) + ".tmp").c_str()), 0);
  int64 id = 0;
  FILE* f = cache->GetWriteHandle(&id);
  ASSERT_EQ(id, next);
  std::fputs("lost on a full disk", f);  // buffered: the disk is full only at the flush
  OVException e = ExpectFailure([&] {
    const CStr token("tok");
    cache->CloseWriteHandle(f, id, true, "/f", &token, kCacheEntryFile);
  });
  EXPECT_EQ(e.GetCode(), xFileWriteFailed);
  EXPECT_EQ(ErrorDetails(e).rfind("Cache file write failed (28): ", 0), 0u) << ErrorDetails(e);
  EXPECT_EQ(db->GetCacheEntry("/f"), nullptr);
  EXPECT_EQ(db->GetCacheEntryByID(id), nullptr);
  EXPECT_EQ(cache->GetCacheSize(), 0);
  EXPECT_FALSE(cache->IsFileOpen(id));
}

TEST_F(FileCacheTest, AnExpiredCopyIsCheckedAndDroppedWhenTheFileChanged) {
  Start(0, 120);
  provider.SetFile("/same", "t-same", 0);
  provider.SetFile("/changed", "t-old", 0);
  const int64 same = Commit("/same", "s", "t-same");
  const int64 changed = Commit("/changed", "c", "t-old");
  provider.SetFile("/changed", "t-new", 0);

  FakeClock::Advance(120);  // not yet expired: no check
  EXPECT_EQ(Read("/changed", true), "c");
  EXPECT_EQ(provider.checks(), 0);

  FakeClock::Advance(1);
  EXPECT_EQ(Read("/same", true), "s");
  CacheEntryHolder e(db.get(), db->GetCacheEntryByID(same));
  EXPECT_EQ(e->lastcheck, FakeClock::Now());
  EXPECT_EQ(Read("/changed", false), "c");  // no check asked for
  EXPECT_EQ(Read("/changed", true), "<none>");
  EXPECT_FALSE(CopyExists(changed));
  EXPECT_EQ(db->GetCacheEntry("/changed"), nullptr);
  EXPECT_EQ(cache->GetCacheSize(), 1);

  // Expired on request.
  cache->ExpireFileCache("/same");
  EXPECT_EQ(Read("/same", true), "s");
  EXPECT_EQ(provider.checks(), 3);
  cache->ExpireFileCache();
  e.reset(db->GetCacheEntryByID(same));
  EXPECT_EQ(e->lastcheck, 0);
}

TEST_F(FileCacheTest, WithoutAMaximumNothingIsEvicted) {
  Start(0);
  Commit("/a", std::string(1000, 'a'));
  EXPECT_TRUE(cache->HasRoomFor(1LL << 40));
  cache->CheckCacheSize(1LL << 40);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{"/a"});
}

// Eviction takes the copies checked longest ago first, never an open or an
// empty one, and passes over a copy far larger than what is needed.
TEST_F(FileCacheTest, EvictionOrder) {
  Start(0);
  struct Copy {
    const char* path;
    int64 lastcheck;
    int size;
  };
  // Database order is not age order.
  const Copy kCopies[] = {{"/c", 30, 100}, {"/a", 10, 100}, {"/huge", 1, 1000}, {"/b", 20, 100},
                          {"/open", 5, 100}, {"/empty", 2, 0}, {"/d", 30, 150}};
  for (const Copy& c : kCopies) {
    FakeClock::Set(c.lastcheck);
    Commit(c.path, std::string(static_cast<size_t>(c.size), 'x'));
  }
  int64 openId = 0;
  FILE* open = cache->GetReadHandle("/open", false, &openId, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(cache->GetCacheSize(), 1550);

  // Each step sets the maximum (which evicts down to it), then makes room
  // for extra bytes.
  struct Step {
    int64 maximum;
    int64 extra;
    std::vector<std::string> left;
  };
  const Step kSteps[] = {
      // 60 bytes needed: /huge, the oldest but more than twice that, is
      // passed over for /a.
      {1490, 0, {"/b", "/c", "/d", "/empty", "/huge", "/open"}},
      // 60 more for an incoming copy of 100: /b, the oldest that would do.
      {1490, 100, {"/c", "/d", "/empty", "/huge", "/open"}},
      // Of two checked at the same time the larger goes first.
      {1250, 0, {"/c", "/empty", "/huge", "/open"}},
      // A copy of exactly twice the need is no better than a huge one: age
      // decides.
      {1150, 0, {"/c", "/empty", "/open"}},
      // Only open and empty copies stay, however far above the maximum.
      {1, 0, {"/empty", "/open"}},
  };
  for (const Step& s : kSteps) {
    cache->SetMaxCacheSize(s.maximum);
    cache->CheckCacheSize(s.extra);
    EXPECT_EQ(CachedPaths(), s.left) << s.maximum << " + " << s.extra;
  }
  EXPECT_EQ(cache->GetCacheSize(), 100);
  cache->CloseCachedFile(open, openId);
  cache->CheckCacheSize(0);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{"/empty"});
  EXPECT_EQ(cache->GetCacheSize(), 0);
}

TEST_F(FileCacheTest, RoomForACopy) {
  Start(1000);
  Commit("/a", std::string(600, 'a'));
  EXPECT_TRUE(cache->HasRoomFor(400));
  EXPECT_FALSE(cache->HasRoomFor(401));
  EXPECT_TRUE(cache->HasRoomFor(1000));  // never fits: let in, evicted later
  cache->CheckCacheSize(1000);
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{});
}

TEST_F(FileCacheTest, ManyCandidatesKeepTheOldestTwenty) {
  Start(0);
  // 60 copies, database order opposite to age: the 25 oldest are last.
  for (int i = 0; i < 60; ++i) {
    FakeClock::Set(1000 - i);
    Commit(("/f" + std::to_string(i)).c_str(), std::string(10, 'x'));
  }
  cache->SetMaxCacheSize(600 - 250);  // 25 copies must go
  std::vector<std::string> expected;
  for (int i = 0; i < 35; ++i) expected.emplace_back("/f" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CachedPaths(), expected);
}

TEST_F(FileCacheTest, CopiesRenamesAndRemovals) {
  Start();
  Commit("/src", "payload", "src-tok");
  cache->CopyCachedFile("/src", "/dst", nullptr);
  EXPECT_EQ(Read("/dst"), "payload");
  CStr etag;
  int64 id = 0;
  FILE* f = cache->GetReadHandle("/dst", false, &id, &etag);
  cache->CloseCachedFile(f, id);
  EXPECT_EQ(ToStd(etag), "src-tok");
  const CStr other("other");
  cache->CopyCachedFile("/src", "/dst2", &other);
  f = cache->GetReadHandle("/dst2", false, &id, &etag);
  cache->CloseCachedFile(f, id);
  EXPECT_EQ(ToStd(etag), "other");
  cache->CopyCachedFile("/nothing", "/dst3", nullptr);
  EXPECT_EQ(Read("/dst3"), "<none>");
  EXPECT_EQ(cache->GetCacheSize(), 21);

  cache->RenameCachedFile("/dst", "/dst2");  // replaces /dst2's copy
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/dst2", "/src"}));
  EXPECT_EQ(cache->GetCacheSize(), 14);

  const std::string kept = dir.file("kept-copy");
  EXPECT_EQ(cache->RemoveCachedFile("/dst2", kept.c_str()), 0);
  EXPECT_EQ(testenv::ReadWholeFile(kept), "payload");
  EXPECT_EQ(cache->GetCacheSize(), 7);

  // A move onto a name taken meanwhile replaces nothing and keeps the copy
  // with its entry, for the caller to try another name.
  std::ofstream(kept, std::ios::trunc) << "taken";
  EXPECT_EQ(cache->RemoveCachedFile("/src", kept.c_str()), EEXIST);
  EXPECT_EQ(testenv::ReadWholeFile(kept), "taken");
  EXPECT_EQ(Read("/src"), "payload");
  EXPECT_EQ(cache->GetCacheSize(), 7);
  EXPECT_EQ(cache->RemoveCachedFile("/nothing", dir.file("other-copy").c_str()), ENOENT);
}

TEST_F(FileCacheTest, RemovingBelowAPathTouchesItsCopiesOnly) {
  Start();
  for (const char* p : {"/Photos [2019]/a", "/Photos [2019]/b/c", "/Photos 2/x", "/Photos [2019]", "/100%_done/y",
                        "/100xydone/z"})
    Commit(p, "1");
  cache->RemoveCachedFilesUnderPath("/Photos [2019]");
  cache->RemoveCachedFilesUnderPath("/100%_done");
  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/100xydone/z", "/Photos 2/x", "/Photos [2019]"}));
  EXPECT_EQ(cache->GetCacheSize(), 3);
}

TEST_F(FileCacheTest, ClearingKeepsQueuedCopies) {
  Start();
  const int64 a = Commit("/a", "aaa");
  const int64 q = Commit("/.queued", "qq", "", kCacheEntryQueued);
  cache->ClearFileCache();
  EXPECT_FALSE(CopyExists(a));
  EXPECT_TRUE(CopyExists(q));
  EXPECT_EQ(CachedPaths(), std::vector<std::string>{});
  CacheEntryHolder queued(db.get(), db->GetCacheEntryByID(q));
  EXPECT_TRUE(queued);
  EXPECT_EQ(cache->GetCacheSize(), 2);  // what is counted beside the cached copies stays
}

// The older layout: copies named after their remote path, imported once on
// the cache's own thread.
TEST_F(FileCacheTest, TheOlderLayoutIsImportedOnce) {
  struct OldFile {
    std::string name;
    std::string content;
    int64 mtime;
  };
  const int64 remoteTime = 1600000000;
  provider.SetFile("/docs/keep.txt", "etag-keep", remoteTime);
  provider.SetFile("/stale.txt", "etag-stale", remoteTime);
  provider.SetFile("/long/name.txt", "etag-long", remoteTime);
  const std::string keep = std::string(LegacyObjectName::GetObjectName("/docs/keep.txt", LegacyObjectName::kFile));
  const std::string stale = std::string(LegacyObjectName::GetObjectName("/stale.txt", LegacyObjectName::kFile));
  const std::string queue = std::string(LegacyObjectName::GetObjectName("/.tmp/queuedoperations.log", 1));
  const OldFile kFiles[] = {
      {keep, "kept bytes", remoteTime},
      {stale, "old bytes", remoteTime - 5},
      {"x1.longfile", "long bytes", remoteTime},
      {"x1.namefile", "/long/name.txt\nsecond line", 0},
      {"orphan.longfile", "no name", remoteTime},
      {"zz.file", "undecodable", remoteTime},
      {queue, "the queue's own", remoteTime},
      {"2._-tmp.archivecleanup_-log.file", "journal", remoteTime},
      {"1.docs.dir", "", 0},
      {"x2.longdir", "", 0},
      {"0.dir", "", 0},
  };
  for (const OldFile& f : kFiles) {
    testenv::WriteWholeFile(folder + f.name, f.content);
    if (f.mtime != 0) {
      ASSERT_TRUE(SetFileModTimeUTF8((folder + f.name).c_str(), f.mtime));
    }
  }

  Start();
  ASSERT_TRUE(testenv::WaitFor([&] { return !cache->IsRunning(); }));

  EXPECT_EQ(CachedPaths(), (std::vector<std::string>{"/docs/keep.txt", "/long/name.txt"}));
  EXPECT_EQ(Read("/docs/keep.txt"), "kept bytes");
  EXPECT_EQ(Read("/long/name.txt"), "long bytes");
  int64 id = 0;
  CStr etag;
  FILE* f = cache->GetReadHandle("/docs/keep.txt", false, &id, &etag);
  cache->CloseCachedFile(f, id);
  EXPECT_EQ(ToStd(etag), "etag-keep");
  EXPECT_EQ(cache->GetCacheSize(), 20);

  std::vector<std::string> left;
  for (const OldFile& old : kFiles)
    if (FileExistsUTF8((folder + old.name).c_str())) left.push_back(old.name);
  EXPECT_EQ(left, std::vector<std::string>{queue});

  // Without the marker the next start imports nothing.
  FileCache next;
  next.Start(&provider, db.get(), folder.c_str(), 120, 0);
  EXPECT_FALSE(next.IsRunning());
  EXPECT_EQ(next.GetCacheSize(), 20);
}

}  // namespace
