#include "disk/cache/CacheDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/tests/support/CacheTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using cachetest::CacheDBFixture;
using cachetest::FakeClock;
using cachetest::Sqlite;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

CStr Bytes(const std::string& s) {
  CStr out;
  out.AppendBytes(s.data(), static_cast<int>(s.size()));
  return out;
}

bool Exists(const std::string& path) { return FileExistsUTF8(path.c_str()); }

// The paths of the entries of a list (null: none), in list order; releases
// the list.
std::vector<std::string> Paths(CacheDB& db, CacheEntryList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (CacheEntry* e = list->GetFirst(); e != nullptr; e = list->GetNext(e)) out.emplace_back(e->path);
  db.ReleaseCacheEntryList(list);
  return out;
}

class CacheDBTest : public CacheDBFixture {
 protected:
  int64 AddListing(const char* path, std::initializer_list<const char*> names) {
    DirectoryList listing;
    for (const char* name : names) {
      CStr full = CStr::FromFormat("%s/%s", path, name);
      listing.AddEntry(full, false, 10, 1000, 0);
    }
    return db->AddDirectoryList(path, CStr("tok"), &listing);
  }
};

TEST_F(CacheDBTest, SchemaVersionAndSettingsAsTheSqliteToolSeesThem) {
  db->AddFile("/a", kCacheEntryFile, 5, nullptr, 1);
  // Exclusive locking: nobody else reads the file while the disk has it open.
  EXPECT_NE(Sqlite(path(), "select count(*) from cacheentries;").find("locked"), std::string::npos);
  db->Close();

  EXPECT_FALSE(Exists(path() + "-journal"));
  EXPECT_EQ(Sqlite(path(), "PRAGMA user_version;"), "1");
  EXPECT_EQ(Sqlite(path(), "PRAGMA page_size;"), "4096");
  EXPECT_EQ(Sqlite(path(), "PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name, ',') from (select name from sqlite_master where type = 'table' "
                           "and name not like 'sqlite%' order by name);"),
            "cacheentries,direntries,keyvalues,queuedoperations");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ':' || \"unique\", ',') from (select il.name, il.\"unique\" "
                           "from sqlite_master m, pragma_index_list(m.name) il where m.type = 'table' and m.name not "
                           "like 'sqlite%' and il.origin = 'c' order by il.name);"),
            "cacheentries_dirty:0,cacheentries_path:1,direntries_filename:1,direntries_parentid:0,keyvalues_key:1");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ' ' || lower(type) || ' ' || \"notnull\", ',') from "
                           "pragma_table_info('cacheentries');"),
            "cacheid integer 0,path text 1,type integer 1,lastcheck integer 1,etag text 1,size integer 1,"
            "dirty boolean 1");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ' ' || lower(type) || ' ' || \"notnull\", ',') from "
                           "pragma_table_info('direntries');"),
            "parentid integer 1,filename text 1,size integer 1,blksize integer 1,modtime integer 1,isdir boolean 1,"
            "attributes text 0,marker text 0");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ' ' || lower(type), ',') from pragma_table_info('keyvalues');"),
            "key text,value text");
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ' ' || lower(type), ',') from "
                           "pragma_table_info('queuedoperations');"),
            "operationid integer,optype integer,path text,srcpath text,filesize integer,attributes text,"
            "attrset boolean");
  EXPECT_NE(Sqlite(path(), "select sql from sqlite_master where name = 'cacheentries';").find("AUTOINCREMENT"),
            std::string::npos);
  EXPECT_EQ(Sqlite(path(), "select path, type, lastcheck, etag, size, dirty from cacheentries;"), "/a|0|5||1|0");

  // Opening an existing file keeps its rows.
  db->Open(path().c_str());
  CacheEntry* e = db->GetCacheEntry("/a");
  ASSERT_NE(e, nullptr);
  db->ReleaseCacheEntry(e);
}

TEST_F(CacheDBTest, QueriesOverNoRows) {
  EXPECT_EQ(db->GetCacheEntry("/x"), nullptr);
  EXPECT_EQ(db->GetCacheEntryByID(1), nullptr);
  EXPECT_EQ(db->GetCacheEntriesByType(0), nullptr);
  EXPECT_EQ(db->GetDirtyCacheEntries(1), nullptr);
  EXPECT_EQ(db->GetCacheEntriesUnderPath("/x", 0), nullptr);
  EXPECT_EQ(db->GetTotalSizeByType(0), 0);
  CStr value("unchanged");
  EXPECT_FALSE(db->GetKeyValue("lastarchivetime", value));
  EXPECT_EQ(ToStd(value), "unchanged");
  EXPECT_EQ(db->GetDatabaseDirectoryEntry(1, "x", "/d"), nullptr);
  DirectoryList* empty = db->GetDatabaseDirectoryListing(1, "/d");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  delete empty;
}

TEST_F(CacheDBTest, EntriesAddReadUpdateAndRemove) {
  const CStr etag = Bytes("\"e1\"");
  const int64 a = db->AddFile("/a", kCacheEntryFile, 100, &etag, 7);
  const int64 b = db->AddFile("/b", kCacheEntryQueued, 200, nullptr, 9);
  EXPECT_NE(a, b);

  CacheEntry* e = db->GetCacheEntryByID(a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ToStd(e->path), "/a");
  EXPECT_EQ(ToStd(e->etag), "\"e1\"");
  EXPECT_EQ(e->type, kCacheEntryFile);
  EXPECT_EQ(e->lastcheck, 100);
  EXPECT_EQ(e->size, 7);
  EXPECT_FALSE(e->dirty);

  e->dirty = true;
  e->size = 70;
  e->lastcheck = 4102444800;  // 2100: times are kept whole
  db->UpdateCacheEntry(e);
  db->ReleaseCacheEntry(e);
  e = db->GetCacheEntry("/a");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->dirty);
  EXPECT_EQ(e->size, 70);
  EXPECT_EQ(e->lastcheck, 4102444800);
  db->ReleaseCacheEntry(e);

  EXPECT_EQ(db->GetTotalSizeByType(kCacheEntryFile), 70);
  EXPECT_EQ(db->GetTotalSizeByType(kCacheEntryQueued), 9);
  EXPECT_EQ(Paths(*db, db->GetDirtyCacheEntries(kCacheEntryFile)), std::vector<std::string>{"/a"});
  db->MarkCacheEntryDirty(a, false);
  EXPECT_EQ(db->GetDirtyCacheEntries(kCacheEntryFile), nullptr);

  // A second entry for a path fails and leaves nothing behind.
  OVException dup = ExpectFailure([&] { db->AddFile("/a", kCacheEntryFile, 1, nullptr, 1); });
  EXPECT_EQ(dup.GetCode(), xDatabaseFailure);
  EXPECT_EQ(ErrorDetails(dup), "AddFile Insert CE DB error (19): UNIQUE constraint failed: cacheentries.path");
  EXPECT_EQ(Paths(*db, db->GetCacheEntriesByType(kCacheEntryFile)), std::vector<std::string>{"/a"});

  // Removing a path without an entry changes nothing.
  db->RemoveCacheEntry("/nothing");
  db->RemoveCacheEntry(b);
  EXPECT_EQ(db->GetCacheEntry("/b"), nullptr);
  db->RemoveCacheEntry("/a");
  EXPECT_EQ(db->GetCacheEntriesByType(kCacheEntryFile), nullptr);
}

TEST_F(CacheDBTest, ExpiryByType) {
  const int64 file = db->AddFile("/f", kCacheEntryFile, 100, nullptr, 1);
  db->AddFile("/q", kCacheEntryQueued, 100, nullptr, 1);
  const int64 dir = AddListing("/d", {"x"});

  db->ExpireCacheEntryByType("/f", kCacheEntryDirectory);  // wrong type: unchanged
  db->ExpireCacheEntryByType("/missing", kCacheEntryFile);
  CacheEntry* e = db->GetCacheEntryByID(file);
  EXPECT_EQ(e->lastcheck, 100);
  db->ReleaseCacheEntry(e);
  db->ExpireCacheEntryByType("/f", kCacheEntryFile);
  e = db->GetCacheEntryByID(file);
  EXPECT_EQ(e->lastcheck, 0);
  db->ReleaseCacheEntry(e);

  db->ExpireCacheEntriesByType(kCacheEntryDirectory);
  e = db->GetCacheEntryByID(dir);
  EXPECT_EQ(e->lastcheck, 0);
  db->ReleaseCacheEntry(e);
  e = db->GetCacheEntry("/q");
  EXPECT_EQ(e->lastcheck, 100);
  db->ReleaseCacheEntry(e);
}

TEST_F(CacheDBTest, ForEachStopsWhenTheCallbackSaysSo) {
  for (const char* p : {"/1", "/2", "/3"}) db->AddFile(p, kCacheEntryFile, 0, nullptr, 1);
  struct Seen {
    CacheDB* db;
    std::vector<std::string> paths;
  } seen{db.get(), {}};
  db->ForEachCacheEntryByType(
      kCacheEntryFile,
      [](CacheEntry* entry, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->paths.emplace_back(entry->path);
        s->db->ReleaseCacheEntry(entry);
        return s->paths.size() < 2;
      },
      &seen);
  EXPECT_EQ(seen.paths.size(), 2u);
}

TEST_F(CacheDBTest, ListingsReplaceRemoveAndReadBack) {
  const int64 first = AddListing("/d", {"a", "b"});
  const int64 second = AddListing("/d", {"c"});
  // AUTOINCREMENT never hands out an id twice; the old listing's rows are gone.
  EXPECT_GT(second, first);
  DirectoryList* listing = db->GetDatabaseDirectoryListing(first, "/d");
  EXPECT_EQ(listing->GetCount(), 0);
  delete listing;

  DirectoryList source;
  DirectoryEntry* zeta = source.AddEntry("/d/zeta", false, 5000000000LL, 4102444800LL, 65536);
  zeta->SetMarker("m1");
  zeta->SetModifiedTimeAttr(77);
  source.AddEntry("/d/Alpha", true, 0, -5, 0);
  source.AddEntry("/d/beta", false, 3, 9, 0);
  const int64 id = db->AddDirectoryList("/d", CStr("tok2"), &source);

  listing = db->GetDatabaseDirectoryListing(id, "/d");
  std::vector<std::string> names;
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) names.emplace_back(e->path);
  EXPECT_EQ(names, (std::vector<std::string>{"/d/Alpha", "/d/beta", "/d/zeta"}));  // byte order
  DirectoryEntry* z = listing->FindByName("zeta");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->fileSize, 5000000000LL);
  EXPECT_EQ(z->modifiedTime, 4102444800LL);
  EXPECT_EQ(z->blockSize, 65536u);
  EXPECT_FALSE(z->isDirectory);
  ASSERT_NE(z->marker, nullptr);
  EXPECT_STREQ(z->marker, "m1");
  EXPECT_EQ(z->GetModifiedTimeAttr(0), 77);
  DirectoryEntry* alpha = listing->FindByName("Alpha");
  EXPECT_TRUE(alpha->isDirectory);
  EXPECT_EQ(alpha->modifiedTime, -5);
  EXPECT_EQ(alpha->marker, nullptr);
  EXPECT_EQ(alpha->attributes.Len(), 0);
  delete listing;

  // Single entries, changes and removal of names.
  db->UpdateDirectoryEntryModifiedTime(id, "beta", 1234);
  db->RemoveDirectoryEntry(id, "Alpha");
  DirectoryEntry* beta = db->GetDatabaseDirectoryEntry(id, "beta", "/d");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(ToStd(CStr(beta->path)), "/d/beta");
  EXPECT_EQ(beta->modifiedTime, 1234);
  delete beta;
  EXPECT_EQ(db->GetDatabaseDirectoryEntry(id, "Alpha", "/d"), nullptr);

  // A listing of the root joins with "/".
  DirectoryList root;
  root.AddEntry("/top", true, 0, 1, 0);
  const int64 rootId = db->AddDirectoryList("", CStr(), &root);
  DirectoryEntry* top = db->GetDatabaseDirectoryEntry(rootId, "top", "");
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(top->path, "/top");
  delete top;

  CacheEntry* entry = db->GetCacheEntryByID(id);
  EXPECT_EQ(entry->type, kCacheEntryDirectory);
  EXPECT_EQ(ToStd(entry->etag), "tok2");
  EXPECT_EQ(entry->lastcheck, FakeClock::Now());
  EXPECT_EQ(entry->size, 0);
  db->ReleaseCacheEntry(entry);

  // Removing a listing's entry removes its rows.
  db->RemoveCacheEntry("/d");
  db->Close();
  EXPECT_EQ(Sqlite(path(), "select count(*) from direntries where parentid = " + std::to_string(id) + ";"), "0");
}

TEST_F(CacheDBTest, RemovingDirectoriesByTypeEmptiesEveryListing) {
  const int64 d = AddListing("/d", {"a", "b"});
  db->AddFile("/f", kCacheEntryFile, 0, nullptr, 1);
  db->RemoveCacheEntriesByType(kCacheEntryFile);
  DirectoryList* listing = db->GetDatabaseDirectoryListing(d, "/d");
  EXPECT_EQ(listing->GetCount(), 2);  // other types leave the listings alone
  delete listing;
  db->RemoveCacheEntriesByType(kCacheEntryDirectory);
  db->Close();
  EXPECT_EQ(Sqlite(path(), "select count(*) from direntries;"), "0");
  EXPECT_EQ(Sqlite(path(), "select count(*) from cacheentries;"), "0");
}

TEST_F(CacheDBTest, AJoinedPathOf1024BytesFailsTheWholeListing) {
  const std::string dir = "/" + std::string(1000, 'd');
  DirectoryList listing;
  listing.AddEntry((dir + "/short").c_str(), false, 1, 1, 0);
  listing.AddEntry((dir + "/" + std::string(21, 'n')).c_str(), false, 1, 1, 0);  // 1023 bytes: fits
  const int64 id = db->AddDirectoryList(dir.c_str(), CStr(), &listing);
  DirectoryList* ok = db->GetDatabaseDirectoryListing(id, dir.c_str());
  EXPECT_EQ(ok->GetCount(), 2);
  delete ok;

  DirectoryEntry longer((dir + "/" + std::string(22, 'z')).c_str(), false, 1, 1, 0);
  db->AddUpdateDirectoryEntry(id, &longer);
  OVException e = ExpectFailure([&] { db->GetDatabaseDirectoryListing(id, dir.c_str()); });
  EXPECT_EQ(e.GetCode(), xInvalidFilename);
  EXPECT_EQ(ErrorDetails(e), "File path too long: " + dir + "/" + std::string(22, 'z'));
}

TEST_F(CacheDBTest, ReplaceFileEntry) {
  const int64 incoming = db->AddFile("0123abcd", kCacheEntryIncoming, 1, nullptr, 5);
  int64 oldSize = -1;
  const CStr etag = Bytes("etag-1");
  CacheEntry* displaced = db->ReplaceFileEntry("/f", incoming, &etag, 11, kCacheEntryFile, &oldSize);
  EXPECT_EQ(displaced, nullptr);
  EXPECT_EQ(oldSize, 5);
  CacheEntry* e = db->GetCacheEntry("/f");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cacheid, incoming);
  EXPECT_EQ(e->type, kCacheEntryFile);
  EXPECT_EQ(e->size, 11);
  EXPECT_EQ(e->lastcheck, FakeClock::Now());
  EXPECT_EQ(ToStd(e->etag), "etag-1");
  db->ReleaseCacheEntry(e);
  EXPECT_EQ(db->GetCacheEntry("0123abcd"), nullptr);

  const int64 next = db->AddFile("4567ef01", kCacheEntryIncoming, 1, nullptr, 0);
  displaced = db->ReplaceFileEntry("/f", next, nullptr, 3, kCacheEntryFile, &oldSize);
  ASSERT_NE(displaced, nullptr);
  EXPECT_EQ(displaced->cacheid, incoming);
  EXPECT_EQ(displaced->size, 11);
  db->ReleaseCacheEntry(displaced);
  EXPECT_EQ(db->GetCacheEntryByID(incoming), nullptr);
  e = db->GetCacheEntry("/f");
  EXPECT_EQ(e->cacheid, next);
  EXPECT_EQ(ToStd(e->etag), "");
  db->ReleaseCacheEntry(e);
}

TEST_F(CacheDBTest, NulBytesSurviveTheDatabase) {
  const std::string attributes("mtime\0" "5\0" "wattr\0" "32\0", 17);
  const std::string etag("e\0t\xff" "ag", 6);

  DirectoryList listing;
  listing.AddEntry("/d/f", false, 1, 1, 0)->attributes = Bytes(attributes);
  const int64 id = db->AddDirectoryList("/d", Bytes(etag), &listing);
  DirectoryEntry* back = db->GetDatabaseDirectoryEntry(id, "f", "/d");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ToStd(back->attributes), attributes);
  EXPECT_STREQ(back->GetAttribute("wattr"), "32");
  delete back;
  CacheEntry* e = db->GetCacheEntryByID(id);
  EXPECT_EQ(ToStd(e->etag), etag);
  db->ReleaseCacheEntry(e);

  QueuedOperation op;
  op.opType = 1;
  op.path = "/d/f";
  op.srcPath = "abc";
  op.fileSize = 3;
  op.attributes = Bytes(attributes);
  op.attrSet = true;
  db->AddQueuedOperation(&op);
  db->Close();

  // The stored bytes themselves, as the sqlite3 tool reads them.
  EXPECT_EQ(Sqlite(path(), "select hex(attributes) from direntries;"), "6D74696D650035007761747472003332" "00");
  EXPECT_EQ(Sqlite(path(), "select hex(etag) from cacheentries where path = '/d';"), "650074FF6167");
  EXPECT_EQ(Sqlite(path(), "select length(cast(attributes as blob)) from queuedoperations;"), "17");

  db->Open(path().c_str());
  QueuedOperationList queue;
  QueuedOperationPool pool(4, 25);
  db->GetQueuedOperations(queue, pool);
  ASSERT_EQ(queue.GetCount(), 1);
  EXPECT_EQ(ToStd(queue.GetHead()->attributes), attributes);
  while (QueuedOperation* r = queue.RemoveHead()) pool.Put(r);
}

TEST_F(CacheDBTest, QueuedOperationsKeepTheirOrderAndFields) {
  QueuedOperation ops[3];
  const char* paths[] = {"/one", "/two", "/three"};
  for (int i = 0; i < 3; ++i) {
    ops[i].opType = i == 1 ? 14 : 1;
    ops[i].path = paths[i];
    ops[i].srcPath = i == 1 ? "/src" : "";
    ops[i].fileSize = 10 * i;
    ops[i].attrSet = i == 2;
    EXPECT_EQ(db->AddQueuedOperation(&ops[i]), i + 1);
    EXPECT_EQ(ops[i].operationID, i + 1);
  }
  db->UpdateQueuedOperationAttributes(ops[0].operationID, Bytes(std::string("k\0v\0", 4)), true);
  db->DeleteQueuedOperation(ops[2].operationID);

  QueuedOperationList queue;
  QueuedOperationPool pool(1, 25);
  // A record handed back from the pool keeps old values; loading sets all.
  QueuedOperation* stale = pool.Get();
  stale->executing = true;
  stale->attributes = "stale";
  pool.Put(stale);
  db->GetQueuedOperations(queue, pool);
  ASSERT_EQ(queue.GetCount(), 2);
  QueuedOperation* first = queue.GetHead();
  EXPECT_EQ(first->operationID, 1);
  EXPECT_EQ(first->opType, 1);
  EXPECT_EQ(ToStd(first->attributes), std::string("k\0v\0", 4));
  EXPECT_TRUE(first->attrSet);
  EXPECT_FALSE(first->executing);
  QueuedOperation* second = first->next[0];
  EXPECT_EQ(second->operationID, 2);
  EXPECT_EQ(second->opType, 14);
  EXPECT_EQ(ToStd(second->srcPath), "/src");
  EXPECT_EQ(second->fileSize, 10);
  EXPECT_EQ(second->attributes.Len(), 0);
  EXPECT_FALSE(second->attrSet);
  while (QueuedOperation* r = queue.RemoveHead()) pool.Put(r);

  // A new row never reuses the id of a deleted one.
  QueuedOperation later;
  later.opType = 4;
  later.path = "/later";
  EXPECT_EQ(db->AddQueuedOperation(&later), 4);
}

TEST_F(CacheDBTest, KeyValues) {
  db->AddUpdateKeyValue("lastarchivetime", "100");
  db->AddUpdateKeyValue("lastarchivetime", "200");
  db->AddUpdateKeyValue("backupJob[{G}].lastStart", nullptr);
  CStr value;
  EXPECT_TRUE(db->GetKeyValue("lastarchivetime", value));
  EXPECT_EQ(ToStd(value), "200");
  value = "x";
  EXPECT_TRUE(db->GetKeyValue("backupJob[{G}].lastStart", value));
  EXPECT_EQ(ToStd(value), "");
  db->Close();
  EXPECT_EQ(Sqlite(path(), "select count(*) from keyvalues;"), "2");
}

// Renames and selections below a path whose name holds pattern characters
// touch that path's entries only.
TEST_F(CacheDBTest, PathCharactersNeverActAsPatterns) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<const char*> bystanders;  // must keep their paths
  };
  const Case kCases[] = {
      {"/a", "/b", {"/a", "/ab", "/ab/x", "/a-x/y"}},
      {"/Photos [2019]", "/Photos 2019", {"/Photos 2/x", "/Photos [2019]", "/Photos 0/y"}},
      {"/100%_done", "/done", {"/100xydone/x", "/100%_done", "/100%%_done/z"}},
      {"/a*", "/star", {"/ab/x", "/a/x", "/a*b/x"}},
      {"/what?", "/q", {"/whatX/x", "/what/x"}},
      {"/[x]", "/bracket", {"/x/y", "/[x]y/z"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    db->RemoveCacheEntriesByType(kCacheEntryFile);
    const std::string from = c.from;
    for (const char* p : c.bystanders) db->AddFile(p, kCacheEntryFile, 0, nullptr, 1);
    db->AddFile((from + "/x").c_str(), kCacheEntryFile, 0, nullptr, 1);
    db->AddFile((from + "/x/y").c_str(), kCacheEntryFile, 0, nullptr, 1);

    EXPECT_EQ(Paths(*db, db->GetCacheEntriesUnderPath(c.from, kCacheEntryFile)),
              (std::vector<std::string>{from + "/x", from + "/x/y"}));

    db->RenamePath(c.from, c.to);
    const std::string to = c.to;
    std::vector<std::string> expected = {to + "/x", to + "/x/y"};
    for (const char* p : c.bystanders) expected.emplace_back(p);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> all = Paths(*db, db->GetCacheEntriesByType(kCacheEntryFile));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
  }
}

TEST_F(CacheDBTest, RenamesReplaceEntriesAtTheDestination) {
  db->AddFile("/a/x", kCacheEntryFile, 0, nullptr, 1);
  db->AddFile("/b/x", kCacheEntryFile, 0, nullptr, 2);
  db->RenamePath("/a", "/b");
  EXPECT_EQ(Paths(*db, db->GetCacheEntriesByType(kCacheEntryFile)), std::vector<std::string>{"/b/x"});
  CacheEntry* e = db->GetCacheEntry("/b/x");
  EXPECT_EQ(e->size, 1);
  db->ReleaseCacheEntry(e);

  db->AddFile("/c", kCacheEntryFile, 0, nullptr, 3);
  db->UpdateCacheEntryPath("/b/x", "/c");
  e = db->GetCacheEntry("/c");
  EXPECT_EQ(e->size, 1);
  db->ReleaseCacheEntry(e);
  EXPECT_EQ(db->GetCacheEntry("/b/x"), nullptr);
}

// A file that is not a database, or whose pages are damaged, is set aside
// beside the new one and kept, so queued work in it is never lost unseen.
class DamagedCacheDBTest : public CacheDBFixture {
 protected:
  static void Overwrite(const std::string& file, long offset, size_t count) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::string garbage(count, '\xA5');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }

  void QueueOne(const char* p) {
    QueuedOperation op;
    op.opType = 1;
    op.path = p;
    db->AddQueuedOperation(&op);
  }
};

TEST_F(DamagedCacheDBTest, GarbageFileFailsOpenAndIsKept) {
  db->Close();
  const std::string garbage(8192, '\x5A');
  testenv::WriteWholeFile(path(), garbage);

  OVException e = ExpectFailure([&] { db->Open(path().c_str()); });
  EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  EXPECT_EQ(ErrorDetails(e),
            "The cache database has been detected as corrupt.  Please restart Orvane to rebuild the database. "
            "(CreateDatabaseTables, 26)");
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(Exists(path()));
  EXPECT_EQ(testenv::ReadWholeFile(path() + ".corrupt"), garbage);

  // The next start builds a new, empty database.
  db->Open(path().c_str());
  EXPECT_EQ(db->GetCacheEntriesByType(kCacheEntryFile), nullptr);
  db->AddFile("/new", kCacheEntryFile, 0, nullptr, 1);

  // A second damaged file never takes the first one's place.
  db->Close();
  testenv::WriteWholeFile(path(), std::string(4096, 'Q'));
  EXPECT_THROW(db->Open(path().c_str()), OVException);
  EXPECT_EQ(testenv::ReadWholeFile(path() + ".corrupt"), garbage);
  EXPECT_TRUE(Exists(path() + ".corrupt.1"));
}

TEST_F(DamagedCacheDBTest, DamagedPageSetsTheFileAsideWithItsQueuedWork) {
  for (const char* p : {"/q1", "/q2"}) QueueOne(p);
  for (int i = 0; i < 50; ++i) db->AddFile(("/file" + std::to_string(i)).c_str(), kCacheEntryFile, 0, nullptr, 1);
  db->Close();
  const int rootPage = std::stoi(Sqlite(path(), "select rootpage from sqlite_master where name = 'cacheentries';"));
  Overwrite(path(), static_cast<long>(rootPage - 1) * 4096, 4096);

  db->Open(path().c_str());  // the schema is intact
  OVException e = ExpectFailure([&] { db->GetCacheEntriesByType(kCacheEntryFile); });
  EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  EXPECT_EQ(ErrorDetails(e),
            "The cache database has been detected as corrupt.  Please restart Orvane to rebuild the database. "
            "(GetEntriesByType, 11)");
  EXPECT_FALSE(Exists(path()));
  ASSERT_TRUE(Exists(path() + ".corrupt"));

  // Work handed over after the damage was found is refused, not written into
  // the file that was set aside.
  OVException refused = ExpectFailure([&] { QueueOne("/q3"); });
  EXPECT_EQ(refused.GetCode(), xDatabaseCorrupt);
  EXPECT_NE(ErrorDetails(refused).find("(AddQueuedOperation, 11)"), std::string::npos);
  db->Close();

  // The queued operations are still in the kept file.
  EXPECT_EQ(Sqlite(path() + ".corrupt", "select group_concat(path, ',') from queuedoperations;"), "/q1,/q2");

  db->Open(path().c_str());
  QueuedOperationList queue;
  QueuedOperationPool pool(4, 25);
  db->GetQueuedOperations(queue, pool);
  EXPECT_EQ(queue.GetCount(), 0);
}

}  // namespace
