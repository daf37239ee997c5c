/*
 * Exercises the SQLite cache database through CacheDB's own calls and then, after a close, through
 * the sqlite3 tool reading the file that was left behind. The close has to come first, because an
 * open CacheDB locks the file against other readers. Entries and entry lists handed out by the
 * database are released through it, whereas directory listings and single directory entries are
 * deleted by the caller. A counting layer under SQLite shows which commits wait for the disk. The
 * last group damages files or kills a child process in mid-use, to show that queued work survives
 * or is kept aside.
 */
#include "disk/cache/CacheDB.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <filesystem>
#include <functional>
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
using testenv::FromStd;
using testenv::ToStd;

bool Exists(const std::string& path) { return FileExistsUTF8(path.c_str()); }

// The paths of the entries of a list (null: none), in list order; releases
// the list.
std::vector<std::string> EntryPaths(CacheDB& db, CacheEntryList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (CacheEntry* e = list->GetFirst(); e != nullptr; e = list->GetNext(e)) out.emplace_back(e->path);
  // The paths have been copied into strings by now; the entries must not be touched once their
  // list is released.
  db.ReleaseCacheEntryList(list);
  return out;
}

class CacheDBTest : public CacheDBFixture {
 protected:
  // Stores a listing with one plain file per name and returns its id, the key under which its rows
  // are read back. AddListing("/d", {"a"}) stores the entry "/d/a" with size 10 and modification
  // time 1000.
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
  // Closing releases the exclusive lock; the tool's queries below would otherwise fail like the
  // one above.
  db->Close();

  EXPECT_FALSE(Exists(path() + "-journal"));
  EXPECT_EQ(Sqlite(path(), "PRAGMA user_version;"), "1");
  EXPECT_EQ(Sqlite(path(), "PRAGMA page_size;"), "4096");
  // While in use the database keeps a "-wal" log, as a later test shows; the close must switch
  // back to the plain mode so that the file is complete by itself.
  EXPECT_EQ(Sqlite(path(), "PRAGMA journal_mode;"), "delete");
  // The filter leaves out SQLite's internal tables, such as the sqlite_sequence table that
  // AUTOINCREMENT brings with it.
  EXPECT_EQ(Sqlite(path(), "select group_concat(name, ',') from (select name from sqlite_master where type = 'table' "
                           "and name not like 'sqlite%' order by name);"),
            "cacheentries,direntries,keyvalues,queuedoperations");
  // Each index is shown as name:unique. Origin 'c' selects those made by CREATE INDEX and skips
  // the ones SQLite adds for constraints. The 1 on cacheentries_path is what makes a second entry
  // for a path fail.
  EXPECT_EQ(Sqlite(path(), "select group_concat(name || ':' || \"unique\", ',') from (select il.name, il.\"unique\" "
                           "from sqlite_master m, pragma_index_list(m.name) il where m.type = 'table' and m.name not "
                           "like 'sqlite%' and il.origin = 'c' order by il.name);"),
            "cacheentries_dirty:0,cacheentries_path:1,direntries_filename:1,direntries_parentid:0,keyvalues_key:1");
  // Each column is shown as name, type and its NOT NULL flag, in table order, so a reordered
  // column fails as well as a changed type.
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
  // The column list does not show AUTOINCREMENT, so it is looked for in the statement that created
  // the table. The rule that ids are never reused depends on it.
  EXPECT_NE(Sqlite(path(), "select sql from sqlite_master where name = 'cacheentries';").find("AUTOINCREMENT"),
            std::string::npos);
  // In order: path, type 0, last check 5, an empty tag for the null that was passed, size 1 and
  // not dirty.
  EXPECT_EQ(Sqlite(path(), "select path, type, lastcheck, etag, size, dirty from cacheentries;"), "/a|0|5||1|0");

  // Opening an existing file keeps its rows.
  db->Open(path().c_str());
  CacheEntry* e = db->GetCacheEntry("/a");
  ASSERT_NE(e, nullptr);
  db->ReleaseCacheEntry(e);
}

// Entry queries that match nothing return null, not an empty list, and the size total is 0.
// Callers must test for null before they walk or release a result.
TEST_F(CacheDBTest, QueriesOverNoRows) {
  EXPECT_EQ(db->GetCacheEntry("/x"), nullptr);
  EXPECT_EQ(db->GetCacheEntryByID(1), nullptr);
  EXPECT_EQ(db->GetCacheEntriesByType(0), nullptr);
  EXPECT_EQ(db->GetDirtyCacheEntries(1), nullptr);
  EXPECT_EQ(db->GetCacheEntriesUnderPath("/x", 0), nullptr);
  EXPECT_EQ(db->GetTotalSizeByType(0), 0);
  CStr value("unchanged");
  EXPECT_FALSE(db->GetKeyValue("lastarchivetime", value));
  // A missing key leaves the caller's value as it was, so a default can be set before the call.
  EXPECT_EQ(ToStd(value), "unchanged");
  EXPECT_EQ(db->GetDatabaseDirectoryEntry(1, "x", "/d"), nullptr);
  // A listing for an unknown parent id is a real, empty object that the caller must delete. It
  // looks the same as the listing of an empty directory.
  DirectoryList* empty = db->GetDatabaseDirectoryListing(1, "/d");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0);
  delete empty;
}

TEST_F(CacheDBTest, EntriesAddReadUpdateAndRemove) {
  const CStr etag = FromStd("\"e1\"");
  // After path and type come the last check time, the tag and the size; the checks below read back
  // 100 and 7.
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
  // Changes to the entry reach the file only with this call, and the entry is fetched anew to
  // prove it. 4102444800 lies above 2147483647, so a signed 32-bit time would not survive the
  // trip.
  db->UpdateCacheEntry(e);
  db->ReleaseCacheEntry(e);
  e = db->GetCacheEntry("/a");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->dirty);
  EXPECT_EQ(e->size, 70);
  EXPECT_EQ(e->lastcheck, 4102444800);
  db->ReleaseCacheEntry(e);

  // Totals are kept apart by type and follow updates: 70 after the change from 7, with the queued
  // 9 left out.
  EXPECT_EQ(db->GetTotalSizeByType(kCacheEntryFile), 70);
  EXPECT_EQ(db->GetTotalSizeByType(kCacheEntryQueued), 9);
  EXPECT_EQ(EntryPaths(*db, db->GetDirtyCacheEntries(kCacheEntryFile)), std::vector<std::string>{"/a"});
  // The flag is cleared by id without loading the entry; with no dirty entry left the query
  // returns null.
  db->MarkCacheEntryDirty(a, false);
  EXPECT_EQ(db->GetDirtyCacheEntries(kCacheEntryFile), nullptr);

  // A second entry for a path fails and leaves nothing behind.
  OVException dup = ExpectFailure([&] { db->AddFile("/a", kCacheEntryFile, 1, nullptr, 1); });
  EXPECT_EQ(dup.GetCode(), xDatabaseFailure);
  // 19 is SQLite's constraint error. The text names the failing step and the column, which here is
  // the unique path.
  EXPECT_EQ(ErrorDetails(dup), "AddFile Insert CE DB error (19): UNIQUE constraint failed: cacheentries.path");
  EXPECT_EQ(EntryPaths(*db, db->GetCacheEntriesByType(kCacheEntryFile)), std::vector<std::string>{"/a"});

  // Removing a path without an entry changes nothing.
  db->RemoveCacheEntry("/nothing");
  // An entry can be removed by id, as here, or by path, as below; the other entry must stay each
  // time.
  db->RemoveCacheEntry(b);
  EXPECT_EQ(db->GetCacheEntry("/b"), nullptr);
  db->RemoveCacheEntry("/a");
  EXPECT_EQ(db->GetCacheEntriesByType(kCacheEntryFile), nullptr);
}

// Expiring sets the last check time to 0 and keeps the row. The form with a path acts only when
// path and type both match.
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

  // Without a path the call takes every entry of the type: the listing drops to 0 while the queued
  // file stays at 100.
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
  // The callback takes a plain function pointer, so its lambda cannot capture; the database and
  // the collected paths travel through the context pointer.
  struct Seen {
    CacheDB* db;
    std::vector<std::string> paths;
  } seen{db.get(), {}};
  db->ForEachCacheEntryByType(
      kCacheEntryFile,
      [](CacheEntry* entry, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->paths.emplace_back(entry->path);
        // The callback owns the entry it is given and has to release it, after copying what it
        // needs.
        s->db->ReleaseCacheEntry(entry);
        // True asks for the next entry. After the first path 1 < 2 holds, after the second 2 < 2
        // does not, so the third entry is never delivered.
        return s->paths.size() < 2;
      },
      &seen);
  EXPECT_EQ(seen.paths.size(), 2u);
}

TEST_F(CacheDBTest, ListingsReplaceRemoveAndReadBack) {
  const int64 first = AddListing("/d", {"a", "b"});
  // Storing a listing for a path that already has one replaces it under a new id; the old id then
  // reads as empty, not as the new content.
  const int64 second = AddListing("/d", {"c"});
  // AUTOINCREMENT never hands out an id twice; the old listing's rows are gone.
  EXPECT_GT(second, first);
  DirectoryList* listing = db->GetDatabaseDirectoryListing(first, "/d");
  EXPECT_EQ(listing->GetCount(), 0);
  delete listing;

  DirectoryList source;
  // The size 5000000000 needs more than 32 bits and the time 4102444800 more than 31, so a narrow
  // column or variable would show. The entry added next has a time of -5, before the epoch.
  DirectoryEntry* zeta = source.AddEntry("/d/zeta", false, 5000000000LL, 4102444800LL, 65536);
  zeta->SetMarker("m1");
  zeta->SetModifiedTimeAttr(77);
  source.AddEntry("/d/Alpha", true, 0, -5, 0);
  source.AddEntry("/d/beta", false, 3, 9, 0);
  const int64 id = db->AddDirectoryList("/d", CStr("tok2"), &source);

  listing = db->GetDatabaseDirectoryListing(id, "/d");
  std::vector<std::string> names;
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) names.emplace_back(e->path);
  // The entries were added as zeta, Alpha, beta. Byte order puts the capital A (0x41) before every
  // lower-case letter.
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
  // An entry without a marker comes back with a null pointer, not an empty string, so readers must
  // check before using it.
  EXPECT_EQ(alpha->marker, nullptr);
  EXPECT_EQ(alpha->attributes.Len(), 0);
  // The entries found by name belong to the listing and go with it; z and alpha must not be used
  // after this.
  delete listing;

  // Single entries, changes and removal of names.
  db->UpdateDirectoryEntryModifiedTime(id, "beta", 1234);
  db->RemoveDirectoryEntry(id, "Alpha");
  // The rows hold bare file names, so the directory is passed in and joined on: "/d" and "beta"
  // give "/d/beta". A single entry fetched this way is deleted by the caller.
  DirectoryEntry* beta = db->GetDatabaseDirectoryEntry(id, "beta", "/d");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(ToStd(CStr(beta->path)), "/d/beta");
  EXPECT_EQ(beta->modifiedTime, 1234);
  delete beta;
  EXPECT_EQ(db->GetDatabaseDirectoryEntry(id, "Alpha", "/d"), nullptr);

  // A listing of the root joins with "/".
  DirectoryList root;
  root.AddEntry("/top", true, 0, 1, 0);
  // The root is stored as the empty path, not as "/"; joining then gives "/top" and not "//top".
  const int64 rootId = db->AddDirectoryList("", CStr(), &root);
  DirectoryEntry* top = db->GetDatabaseDirectoryEntry(rootId, "top", "");
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(top->path, "/top");
  delete top;

  CacheEntry* entry = db->GetCacheEntryByID(id);
  EXPECT_EQ(entry->type, kCacheEntryDirectory);
  EXPECT_EQ(ToStd(entry->etag), "tok2");
  // AddDirectoryList takes no time argument and stamps the entry from the clock, which the fixture
  // replaces, so the comparison is exact.
  EXPECT_EQ(entry->lastcheck, FakeClock::Now());
  EXPECT_EQ(entry->size, 0);
  db->ReleaseCacheEntry(entry);

  // Removing a listing's entry removes its rows.
  db->RemoveCacheEntry("/d");
  db->Close();
  // The rows are counted in the table itself, since a lookup by path could not tell rows left
  // behind from rows that are gone.
  EXPECT_EQ(Sqlite(path(), "select count(*) from direntries where parentid = " + std::to_string(id) + ";"), "0");
}

// Listing rows sit in a table of their own and must go with their entries. Left behind, they would
// stay for good, because their parent id is never given out again.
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
  // The directory is 1001 bytes long. A slash and 21 more bytes make 1023, the longest path that
  // still works; 22 bytes make 1024, which fails.
  const std::string dir = "/" + std::string(1000, 'd');
  DirectoryList listing;
  listing.AddEntry((dir + "/short").c_str(), false, 1, 1, 0);
  listing.AddEntry((dir + "/" + std::string(21, 'n')).c_str(), false, 1, 1, 0);  // 1023 bytes: fits
  const int64 id = db->AddDirectoryList(dir.c_str(), CStr(), &listing);
  DirectoryList* ok = db->GetDatabaseDirectoryListing(id, dir.c_str());
  EXPECT_EQ(ok->GetCount(), 2);
  delete ok;

  DirectoryEntry longer((dir + "/" + std::string(22, 'z')).c_str(), false, 1, 1, 0);
  // Storing the longer name succeeds, as the row holds only the name; the limit applies when the
  // listing is read and the full path is joined.
  db->AddUpdateDirectoryEntry(id, &longer);
  // One path that is too long fails the whole read, so the caller never gets a listing that
  // silently lacks an entry.
  OVException e = ExpectFailure([&] { db->GetDatabaseDirectoryListing(id, dir.c_str()); });
  EXPECT_EQ(e.GetCode(), xInvalidFilename);
  EXPECT_EQ(ErrorDetails(e), "File path too long: " + dir + "/" + std::string(22, 'z'));
}

TEST_F(CacheDBTest, ReplaceFileEntry) {
  // The row starts under a temporary name with the incoming type. Replacing turns this same row
  // into the file's entry, which is why the id returned here is found again under "/f".
  const int64 incoming = db->AddFile("0123abcd", kCacheEntryIncoming, 1, nullptr, 5);
  int64 oldSize = -1;
  const CStr etag = FromStd("etag-1");
  CacheEntry* displaced = db->ReplaceFileEntry("/f", incoming, &etag, 11, kCacheEntryFile, &oldSize);
  EXPECT_EQ(displaced, nullptr);
  // This is the size the incoming row had before the call, 5, and not the size of an entry that
  // was displaced; there was none.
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
  // The displaced entry is returned with its old values although its row is already gone, so the
  // caller can still deal with what belonged to it. It is released like any other entry.
  ASSERT_NE(displaced, nullptr);
  EXPECT_EQ(displaced->cacheid, incoming);
  EXPECT_EQ(displaced->size, 11);
  db->ReleaseCacheEntry(displaced);
  EXPECT_EQ(db->GetCacheEntryByID(incoming), nullptr);
  e = db->GetCacheEntry("/f");
  EXPECT_EQ(e->cacheid, next);
  // A null tag is stored as an empty one; the tag of the displaced entry must not carry over.
  EXPECT_EQ(ToStd(e->etag), "");
  db->ReleaseCacheEntry(e);
}

TEST_F(CacheDBTest, NulBytesSurviveTheDatabase) {
  // The literal is split so that the digits after a NUL are not read as part of an octal escape.
  // The length is given because the constructor would otherwise stop at the first NUL: 6 + 2 + 6 +
  // 3 = 17 bytes.
  const std::string attributes("mtime\0" "5\0" "wattr\0" "32\0", 17);
  // The split keeps the letter a, a hex digit, out of the \xff escape. The 0xFF byte makes the tag
  // invalid as UTF-8, and it must come back unchanged all the same.
  const std::string etag("e\0t\xff" "ag", 6);

  DirectoryList listing;
  listing.AddEntry("/d/f", false, 1, 1, 0)->attributes = FromStd(attributes);
  const int64 id = db->AddDirectoryList("/d", FromStd(etag), &listing);
  DirectoryEntry* back = db->GetDatabaseDirectoryEntry(id, "f", "/d");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ToStd(back->attributes), attributes);
  // The attributes alternate names and values, each ended by a NUL; finding the second pair shows
  // that the text was not cut at the first one.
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
  op.attributes = FromStd(attributes);
  op.attrSet = true;
  db->AddQueuedOperation(&op);
  db->Close();

  // The stored bytes themselves, as the sqlite3 tool reads them.
  EXPECT_EQ(Sqlite(path(), "select hex(attributes) from direntries;"), "6D74696D650035007761747472003332" "00");
  // Byte by byte: 65 is e, then 00, 74 is t, FF, 61 is a and 67 is g.
  EXPECT_EQ(Sqlite(path(), "select hex(etag) from cacheentries where path = '/d';"), "650074FF6167");
  // SQLite's length() of a text value stops at the first NUL, which would give 5 here; the cast to
  // a blob makes it count all 17 bytes.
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
    // The middle operation alone has type 14 and a source path, and the last alone has its
    // attributes marked as set, so a mix-up of rows or columns shows.
    ops[i].opType = i == 1 ? 14 : 1;
    ops[i].path = paths[i];
    ops[i].srcPath = i == 1 ? "/src" : "";
    ops[i].fileSize = 10 * i;
    ops[i].attrSet = i == 2;
    // The new id is returned and also written into the operation, which the update and the
    // deletion below rely on.
    EXPECT_EQ(db->AddQueuedOperation(&ops[i]), i + 1);
    EXPECT_EQ(ops[i].operationID, i + 1);
  }
  db->UpdateQueuedOperationAttributes(ops[0].operationID, FromStd(std::string("k\0v\0", 4)), true);
  // The row with the highest id is deleted; a table without AUTOINCREMENT would give that id out
  // again, and the end of the test checks that this does not happen.
  db->DeleteQueuedOperation(ops[2].operationID);

  QueuedOperationList queue;
  QueuedOperationPool pool(1, 25);
  // A record handed back from the pool keeps old values; loading sets all.
  QueuedOperation* stale = pool.Get();
  stale->executing = true;
  stale->attributes = "stale";
  pool.Put(stale);
  db->GetQueuedOperations(queue, pool);
  // Operations load in the order they were queued, with the deleted one left out.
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
  // Neither record may show the "stale" text or the executing flag left in the pooled one,
  // whichever of the two reuses it.
  EXPECT_EQ(second->attributes.Len(), 0);
  EXPECT_FALSE(second->attrSet);
  while (QueuedOperation* r = queue.RemoveHead()) pool.Put(r);

  // A new row never reuses the id of a deleted one.
  QueuedOperation later;
  later.opType = 4;
  later.path = "/later";
  // The next id is 4 although only 1 and 2 are still in the table, so an id held from earlier can
  // never point to a different operation.
  EXPECT_EQ(db->AddQueuedOperation(&later), 4);
}

TEST_F(CacheDBTest, KeyValues) {
  db->AddUpdateKeyValue("lastarchivetime", "100");
  db->AddUpdateKeyValue("lastarchivetime", "200");
  // A null value still creates the key. Reading it returns true and an empty string, unlike a
  // missing key, which returns false and leaves the value alone.
  db->AddUpdateKeyValue("backupJob[{G}].lastStart", nullptr);
  CStr value;
  EXPECT_TRUE(db->GetKeyValue("lastarchivetime", value));
  EXPECT_EQ(ToStd(value), "200");
  // Preset to something else, so the empty result below is known to come from the database.
  value = "x";
  EXPECT_TRUE(db->GetKeyValue("backupJob[{G}].lastStart", value));
  EXPECT_EQ(ToStd(value), "");
  db->Close();
  // Three writes to two keys leave two rows; a repeated key updates its row.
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
  // The names hold characters that LIKE (% and _) or GLOB (*, ? and brackets) would interpret. As
  // a GLOB pattern "/Photos [2019]" would match "/Photos 2", whose entries must not move. The
  // first row has no such character and guards against plain prefix matching, where "/a" would
  // also catch "/ab".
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
    // Clears the rows of the previous case, whose renamed paths would otherwise turn up in the
    // final comparison.
    db->RemoveCacheEntriesByType(kCacheEntryFile);
    const std::string from = c.from;
    for (const char* p : c.bystanders) db->AddFile(p, kCacheEntryFile, 0, nullptr, 1);
    db->AddFile((from + "/x").c_str(), kCacheEntryFile, 0, nullptr, 1);
    db->AddFile((from + "/x/y").c_str(), kCacheEntryFile, 0, nullptr, 1);

    // The selection holds what lies below the path at any depth but not an entry at the path
    // itself: "/a" is among the bystanders of the first row.
    EXPECT_EQ(EntryPaths(*db, db->GetCacheEntriesUnderPath(c.from, kCacheEntryFile)),
              (std::vector<std::string>{from + "/x", from + "/x/y"}));

    db->RenamePath(c.from, c.to);
    const std::string to = c.to;
    // The two entries below the path move with the rest of their names intact, "/a/x/y" to
    // "/b/x/y". Every bystander is expected under its old path.
    std::vector<std::string> expected = {to + "/x", to + "/x/y"};
    for (const char* p : c.bystanders) expected.emplace_back(p);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> all = EntryPaths(*db, db->GetCacheEntriesByType(kCacheEntryFile));
    // Both sides are sorted, because the order of the rows after a rename is not what is checked
    // here.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
  }
}

TEST_F(CacheDBTest, RenamesReplaceEntriesAtTheDestination) {
  db->AddFile("/a/x", kCacheEntryFile, 0, nullptr, 1);
  db->AddFile("/b/x", kCacheEntryFile, 0, nullptr, 2);
  // Moving "/a/x" to "/b/x" meets an entry already there, and paths are unique. The old one must
  // give way: the size found afterwards is 1, from the moved entry, not 2.
  db->RenamePath("/a", "/b");
  EXPECT_EQ(EntryPaths(*db, db->GetCacheEntriesByType(kCacheEntryFile)), std::vector<std::string>{"/b/x"});
  CacheEntry* e = db->GetCacheEntry("/b/x");
  EXPECT_EQ(e->size, 1);
  db->ReleaseCacheEntry(e);

  db->AddFile("/c", kCacheEntryFile, 0, nullptr, 3);
  // The same rule for a single path: the entry of size 3 at "/c" is replaced by the one that moves
  // in.
  db->UpdateCacheEntryPath("/b/x", "/c");
  e = db->GetCacheEntry("/c");
  EXPECT_EQ(e->size, 1);
  db->ReleaseCacheEntry(e);
  EXPECT_EQ(db->GetCacheEntry("/b/x"), nullptr);
}

// Counts the syncs of every file SQLite opens while it is the default VFS:
// a thin layer over the system's own, so the databases work as always.
class SyncCountingVFS {
 public:
  SyncCountingVFS() {
    real_ = sqlite3_vfs_find(nullptr);
    // Starts from a copy of the system's VFS, so whatever is not overridden below, such as
    // deleting files or reading the time, goes to the system's functions directly.
    vfs_ = *real_;
    vfs_.zName = "sync-counting";
    // SQLite allocates this many bytes for each open file, so the size must cover our header plus
    // the part that the system VFS fills in behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    methods_ = {};
    // Version 3 tells SQLite that the shared-memory and the fetch methods are filled in; the
    // write-ahead log and memory mapping use them.
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = Real(f)->pMethods->xClose(Real(f));
      // A null method table marks the file as closed to SQLite.
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); };
    // The one method that does more than forward its call: it counts the sync and still performs
    // it, so durability is unchanged.
    methods_.xSync = [](sqlite3_file* f, int flags) {
      ++Self(f)->syncs;
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int w, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), i, n, w, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); };
    // The 1 makes this the default VFS. Only databases opened from now on go through it, so the
    // counter has to be constructed before them.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Takes the layer out and makes the system's VFS the default again. Databases opened through the
  // layer must be closed by then, since their files still call into this object.
  ~SyncCountingVFS() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

  std::atomic<int> syncs{0};

 private:
  // Our part of an open file; the system VFS's own part follows it.
  struct File {
    sqlite3_file base;
    SyncCountingVFS* owner;
  };
  // Adding 1 to a File pointer steps over our header to the system VFS's part behind it, the
  // layout that szOsFile reserved room for.
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
  static SyncCountingVFS* Self(sqlite3_file* f) { return reinterpret_cast<File*>(f)->owner; }
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<SyncCountingVFS*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    // SQLite may call xClose after a failed open if the method table is set, so it stays null
    // until the real open has succeeded.
    file->base.pMethods = nullptr;
    file->owner = self;
    // The system's open is given its own VFS and its own part of the file, as it knows nothing of
    // the layer around it.
    const int rc = self->real_->xOpen(self->real_, name, Real(f), flags, outFlags);
    if (rc == SQLITE_OK && Real(f)->pMethods != nullptr) file->base.pMethods = &self->methods_;
    return rc;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_;
};

TEST(CacheDBSyncTest, QueueRowsAndSettingsAlwaysSyncAndOnlyTheDeferringThreadsCacheRowsWait) {
  // Declared before the databases and therefore destroyed after them, so every file is closed
  // before the layer goes away.
  SyncCountingVFS counting;
  testenv::TempDir dir;
  CacheDB db;
  db.Open(dir.file("cache.db").c_str());
  CacheDB other;
  other.Open(dir.file("other.db").c_str());
  // Gives each commit a new path or value, so each one really changes the database.
  int serial = 0;
  const auto cacheRow = [&] { db.AddFile(("/c" + std::to_string(++serial)).c_str(), kCacheEntryFile, 0, nullptr, 1); };
  const auto queueRow = [&] {
    QueuedOperation op;
    op.opType = 1;
    op.path = "/q";
    db.AddQueuedOperation(&op);
  };
  const auto listing = [&] {
    DirectoryList list;
    list.AddEntry("/d/x", false, 1, 1, 0);
    db.AddDirectoryList(("/d" + std::to_string(++serial)).c_str(), CStr("tag"), &list);
  };
  const auto setting = [&] { db.AddUpdateKeyValue("k", std::to_string(++serial).c_str()); };
  enum Scope { kNone, kThisThread, kOtherThread, kOtherDatabase };
  struct Case {
    const char* name;
    Scope scope;
    std::function<void()> commit;
    bool syncs;
  };
  // In this order: a case that left its level behind shows in the next.
  const Case kCases[] = {
      {"cache row", kNone, cacheRow, true},
      {"cache row, deferred", kThisThread, cacheRow, false},
      {"queue row, deferring thread", kThisThread, queueRow, true},
      {"listing, deferred", kThisThread, listing, false},
      {"listing", kNone, listing, true},
      {"cache row, deferred", kThisThread, cacheRow, false},
      {"setting, deferring thread", kThisThread, setting, true},
      {"cache row, deferred", kThisThread, cacheRow, false},
      {"cache row after a deferred one", kNone, cacheRow, true},
      {"cache row, another thread deferring", kOtherThread, cacheRow, true},
      {"cache row, deferring another database", kOtherDatabase, cacheRow, true},
      {"queue row", kNone, queueRow, true},
  };
  // Each case opens its scope, makes one commit and looks at how many syncs that commit caused.
  for (const Case& c : kCases) {
    std::atomic<bool> inScope{false};
    std::atomic<bool> done{false};
    std::thread deferring;
    // A second thread holds the deferring scope for the whole commit. The commit on this thread
    // must sync regardless, as deferring applies only to the thread that asked for it.
    if (c.scope == kOtherThread) {
      deferring = std::thread([&] {
        BaseDB::DeferredSync scope(&db);
        inScope = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      while (!inScope) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read after the other thread has entered its scope, so the difference covers only what
    // happens around the commit.
    const int before = counting.syncs.load();
    {
      std::unique_ptr<BaseDB::DeferredSync> scope;
      if (c.scope == kOtherDatabase) scope = std::make_unique<BaseDB::DeferredSync>(&other);
      std::unique_ptr<BaseDB::DeferredSync> inner;
      // For kOtherDatabase this scope opens inside the one for the other database. The case
      // expects a sync, so a scope nested in another database's scope does not defer.
      if (c.scope == kThisThread || c.scope == kOtherDatabase) inner = std::make_unique<BaseDB::DeferredSync>(&db);
      c.commit();
    }
    const int syncs = counting.syncs.load() - before;
    // The other thread may leave its scope only after the count has been taken; the join then ends
    // it before the next case starts.
    done = true;
    if (deferring.joinable()) deferring.join();
    // A commit that waits for the disk may sync more than once, so at least one is required,
    // whereas a deferred one must not sync at all.
    if (c.syncs)
      EXPECT_GE(syncs, 1) << c.name;
    else
      EXPECT_EQ(syncs, 0) << c.name;
  }
  // What was deferred is there, and on the disk after the next close.
  db.Close();
  // Seven of the twelve cases add a cache row, three of them deferred. Listings have another type
  // and are not counted.
  EXPECT_EQ(Sqlite(dir.file("cache.db"), "select count(*) from cacheentries where type = 0;"), "7");
}

// A file that is not a database, or whose pages are damaged, is set aside
// beside the new one and kept, so queued work in it is never lost unseen.
class DamagedCacheDBTest : public CacheDBFixture {
 protected:
  static void Overwrite(const std::string& file, long offset, size_t count) {
    // Opened for update, so the file keeps its length and everything outside the given range.
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::string garbage(count, '\xA5');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }

  void QueueOne(const char* p) { QueueOn(*db, p); }

  // Static and given its database, so it also works on the separate connection inside the child
  // process.
  static void QueueOn(CacheDB& database, const char* p) {
    QueuedOperation op;
    op.opType = 1;
    op.path = p;
    database.AddQueuedOperation(&op);
  }

  // Runs work on a connection of its own to the file in a child process,
  // then kills the child (SIGKILL) before anything closes the database: what
  // a crash of the service leaves. The fixture's connection is closed first.
  void CommitThenKill(const std::function<void(CacheDB&)>& work) {
    // The fixture's exclusive lock would keep the child from opening the file, and an open SQLite
    // connection must not be carried across a fork.
    db->Close();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // The child reports 'x' unless all its work succeeded; the parent accepts only 'k'.
      char said = 'x';
      try {
        auto* database = new CacheDB();  // never closed: the kill ends it
        database->Open(path().c_str());
        work(*database);
        said = 'k';
      } catch (...) {
      }
      // Sent after the work has returned, so once the parent reads the byte every commit is done
      // and the kill cannot land in the middle of one.
      if (write(ready[1], &said, 1) != 1) _exit(2);
      // The child must never return into the test framework, which would run the remaining tests
      // twice; it waits here for the kill.
      for (;;) pause();
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // without a word, instead of blocking forever.
    close(ready[1]);
    char said = 0;
    const ssize_t n = read(ready[0], &said, 1);
    close(ready[0]);
    // The child is killed and waited for before its answer is checked, so a failed check leaves no
    // process behind that still holds the file.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_TRUE(testenv::WaitForChild(child, 60, &status));
    ASSERT_EQ(n, 1);
    ASSERT_EQ(said, 'k') << "the child's commits failed";
  }

  std::vector<std::string> QueuedPaths() {
    QueuedOperationList queue;
    QueuedOperationPool pool(4, 25);
    db->GetQueuedOperations(queue, pool);
    std::vector<std::string> paths;
    // Empties the queue from its head, which keeps the order, and copies each path before the
    // record goes back to the pool.
    while (QueuedOperation* op = queue.RemoveHead()) {
      paths.emplace_back(op->path);
      pool.Put(op);
    }
    return paths;
  }
};

TEST_F(DamagedCacheDBTest, GarbageFileFailsOpenAndIsKept) {
  db->Close();
  const std::string garbage(8192, '\x5A');
  testenv::WriteWholeFile(path(), garbage);

  // 26 in the message below is SQLite's code for a file that is not a database. It appears already
  // while the tables are being created, so the open itself fails.
  OVException e = ExpectFailure([&] { db->Open(path().c_str()); });
  EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  EXPECT_EQ(ErrorDetails(e),
            "The cache database has been detected as corrupt.  Please restart Orvane to rebuild the database. "
            "(CreateDatabaseTables, 26)");
  // After the failure nothing stays open and the name is free, so the same object can open a new
  // database right away.
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(Exists(path()));
  EXPECT_EQ(testenv::ReadWholeFile(path() + ".corrupt"), garbage);

  // The next start builds a new, empty database.
  db->Open(path().c_str());
  EXPECT_EQ(db->GetCacheEntriesByType(kCacheEntryFile), nullptr);
  db->AddFile("/new", kCacheEntryFile, 0, nullptr, 1);

  // A second damaged file never takes the first one's place.
  db->Close();
  // Different content and length from the first damaged file, so a mix-up of the two would show.
  testenv::WriteWholeFile(path(), std::string(4096, 'Q'));
  EXPECT_THROW(db->Open(path().c_str()), OVException);
  EXPECT_EQ(testenv::ReadWholeFile(path() + ".corrupt"), garbage);
  // With ".corrupt" already taken, the next file gets a number added to its name.
  EXPECT_TRUE(Exists(path() + ".corrupt.1"));
}

TEST_F(DamagedCacheDBTest, DamagedPageSetsTheFileAsideWithItsQueuedWork) {
  for (const char* p : {"/q1", "/q2"}) QueueOne(p);
  for (int i = 0; i < 50; ++i) db->AddFile(("/file" + std::to_string(i)).c_str(), kCacheEntryFile, 0, nullptr, 1);
  db->Close();
  // The table's root page is asked from the schema, as its place in the file is not fixed.
  const int rootPage = std::stoi(Sqlite(path(), "select rootpage from sqlite_master where name = 'cacheentries';"));
  // SQLite numbers pages from 1, so page 3 would start at byte 8192. Only this page is
  // overwritten; the schema and the queue's pages stay readable.
  Overwrite(path(), static_cast<long>(rootPage - 1) * 4096, 4096);

  db->Open(path().c_str());  // the schema is intact
  OVException e = ExpectFailure([&] { db->GetCacheEntriesByType(kCacheEntryFile); });
  EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  EXPECT_EQ(ErrorDetails(e),
            "The cache database has been detected as corrupt.  Please restart Orvane to rebuild the database. "
            "(GetEntriesByType, 11)");
  // The file is moved aside as soon as the damage is found, while the database object is still
  // open.
  EXPECT_FALSE(Exists(path()));
  ASSERT_TRUE(Exists(path() + ".corrupt"));

  // Work handed over after the damage was found is refused, not written into
  // the file that was set aside.
  OVException refused = ExpectFailure([&] { QueueOne("/q3"); });
  EXPECT_EQ(refused.GetCode(), xDatabaseCorrupt);
  // Until it is closed and reopened, the object keeps answering with the same code, 11, here under
  // the name of the refused call.
  EXPECT_NE(ErrorDetails(refused).find("(AddQueuedOperation, 11)"), std::string::npos);
  db->Close();

  // The queued operations are still in the kept file.
  EXPECT_EQ(Sqlite(path() + ".corrupt", "select group_concat(path, ',') from queuedoperations;"), "/q1,/q2");

  db->Open(path().c_str());
  QueuedOperationList queue;
  QueuedOperationPool pool(4, 25);
  db->GetQueuedOperations(queue, pool);
  // Reopening starts with an empty queue; the old operations stay in the kept file and are not
  // carried over.
  EXPECT_EQ(queue.GetCount(), 0);
}

TEST_F(DamagedCacheDBTest, EveryCommitSurvivesAKillAndADamagedFileTakesItsLogAside) {
  // Commits of every kind, the queue's that sync and the cache's that do
  // not wait for the disk, then a kill before any close.
  std::vector<std::string> queued;
  for (int i = 0; i < 30; ++i) queued.push_back("/q" + std::to_string(i));
  CommitThenKill([&](CacheDB& database) {
    for (int i = 0; i < 30; ++i) {
      QueueOn(database, queued[static_cast<size_t>(i)].c_str());
      // The scope opens after the queue row was committed and ends with each turn, so queue rows
      // sync while the cache rows between them do not.
      BaseDB::DeferredSync bookkeeping(&database);
      database.AddFile(("/cached" + std::to_string(i)).c_str(), kCacheEntryFile, 0, nullptr, i);
    }
    database.AddUpdateKeyValue("setting", "kept");
  });
  // The commits are in the log only: the file alone does not have them.
  ASSERT_TRUE(Exists(path() + "-wal"));
  // Copied without its log and under a new name, so SQLite finds no "-wal" beside it and shows
  // only what the main file holds.
  ASSERT_TRUE(std::filesystem::copy_file(path(), dir.file("alone.db")));
  EXPECT_EQ(Sqlite(dir.file("alone.db"), "select count(*) from queuedoperations;"), "0");

  db->Open(path().c_str());
  EXPECT_EQ(QueuedPaths(), queued);
  // Rows committed without a sync survive too: the log had already been written to the operating
  // system, which killing the process does not undo.
  EXPECT_EQ(EntryPaths(*db, db->GetCacheEntriesByType(kCacheEntryFile)).size(), 30u);
  CStr value;
  EXPECT_TRUE(db->GetKeyValue("setting", value));
  EXPECT_EQ(ToStd(value), "kept");
  db->Close();
  // Closed, the file stands alone again.
  EXPECT_FALSE(Exists(path() + "-wal"));
  EXPECT_EQ(Sqlite(path(), "PRAGMA journal_mode;"), "delete");
  EXPECT_EQ(Sqlite(path(), "select count(*) from queuedoperations;"), "30");
  // Looked up while the file is closed and whole. After the next kill the tool's own open and
  // close could fold the log into the file, which the rest of the test needs untouched.
  const int rootPage = std::stoi(Sqlite(path(), "select rootpage from sqlite_master where name = 'cacheentries';"));

  // Work queued by a run that is then killed lives in the log alone when the
  // file is found damaged: the two are set aside together.
  CommitThenKill([](CacheDB& database) {
    for (const char* p : {"/late1", "/late2"}) QueueOn(database, p);
  });
  ASSERT_TRUE(Exists(path() + "-wal"));
  // The late commits wrote only to the queue, so the log holds no newer copy of this page that
  // would hide the damage.
  Overwrite(path(), static_cast<long>(rootPage - 1) * 4096, 4096);
  db->Open(path().c_str());
  OVException e = ExpectFailure([&] { db->GetCacheEntriesByType(kCacheEntryFile); });
  EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  EXPECT_FALSE(Exists(path()));
  EXPECT_FALSE(Exists(path() + "-wal"));
  EXPECT_TRUE(Exists(path() + ".corrupt"));
  // SQLite looks for a log under the database's name plus "-wal", so with this name the pair still
  // opens as one database.
  EXPECT_TRUE(Exists(path() + ".corrupt-wal"));
  db->Close();
  EXPECT_FALSE(Exists(path() + "-wal")) << "the close wrote a log under the old name";
  EXPECT_TRUE(Exists(path() + ".corrupt-wal")) << "the close folded the log into the damaged file";
  std::vector<std::string> all = queued;
  all.push_back("/late1");
  all.push_back("/late2");
  std::string expected;
  for (const std::string& p : all) expected += (expected.empty() ? "" : ",") + p;
  // The expected list is the 30 operations folded into the file by the earlier close, followed by
  // the two that only the log holds.
  EXPECT_EQ(Sqlite(path() + ".corrupt", "select group_concat(path, ',') from (select path from queuedoperations order "
                                        "by operationid);"),
            expected);

  // The next start builds a new database, with nothing of the damaged one.
  db->Open(path().c_str());
  EXPECT_EQ(QueuedPaths(), std::vector<std::string>());
  EXPECT_EQ(db->GetCacheEntriesByType(kCacheEntryFile), nullptr);
  db->AddFile("/fresh", kCacheEntryFile, 0, nullptr, 1);
  db->Close();
  // The new database is sound after its close and holds the fresh row alone, so no page of the old
  // log was applied to it.
  EXPECT_EQ(Sqlite(path(), "PRAGMA quick_check;"), "ok");
  EXPECT_EQ(Sqlite(path(), "select group_concat(path) from cacheentries;"), "/fresh");
}

}  // namespace
