// CountedRecordTable: records kept in a hash only while something counts on
// them: the directory cache's per-directory locks and the file cache's open
// handles per copy. A record is taken from a pool when its key is first
// retained and goes back when the last hold on it is released, so the table
// holds only what is in use.
//
// Record supplies `key` (Key), `count` (uint32), GetKey() and link-0 list
// links. Thread rule: any thread; each bucket has its own lock, held only
// inside these operations. Nothing throws except std::bad_alloc.
#pragma once

#include <new>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/threads/TamberLock.h"

template <class Record, class Key, int nBuckets>
class CountedRecordTable {
 public:
  using HashFunction = unsigned int (*)(Key key, unsigned int bucketCount);

  CountedRecordTable(HashFunction hash, int poolInitialCount)
      : records(hash, &CountedRecordTable::CompareKey), pool(poolInitialCount, 25) {}
  // The records belong to the pool, which frees them.
  ~CountedRecordTable() { records.RemoveAll(false); }

  CountedRecordTable(const CountedRecordTable&) = delete;
  CountedRecordTable& operator=(const CountedRecordTable&) = delete;

  // The record of key, made when missing, with its count raised by one. It
  // stays valid until the matching Release.
  Record* Retain(Key key) {
    records.Lock(key);
    Record* record = records.Lookup(key);
    if (record == nullptr) {
      record = pool.Get();
      if (record == nullptr) {
        records.Unlock(key);
        throw std::bad_alloc();
      }
      // Made afresh: a recycled record would keep the state of the key that
      // held it before (a directory lock's mutex, which a lock checker would
      // take for that other directory's lock).
      record->~Record();
      new (record) Record();
      record->next[0] = record->previous[0] = nullptr;
      record->key = key;
      record->count = 0;
      records.Add(record);
    }
    ++record->count;
    records.Unlock(key);
    return record;
  }

  // Under the key's bucket lock: calls beforeLowering(record), lowers the
  // count and drops the record at 0. False (nothing called) when the key has
  // no record.
  template <class Before>
  bool Release(Key key, Before&& beforeLowering) {
    records.Lock(key);
    Record* record = records.Lookup(key);
    if (record != nullptr) {
      beforeLowering(record);
      if (--record->count == 0) {
        records.Remove(record);
        pool.Put(record);
      }
    }
    records.Unlock(key);
    return record != nullptr;
  }
  bool Release(Key key) {
    return Release(key, [](Record*) {});
  }

  bool Contains(Key key) {
    records.Lock(key);
    const bool found = records.Lookup(key) != nullptr;
    records.Unlock(key);
    return found;
  }

  // Records in use (read without a lock).
  int GetCount() const { return records.GetCount(); }

 private:
  static int CompareKey(Key itemKey, Key key) { return itemKey == key ? 0 : 1; }

  TamberHash<Record, Key, Key, nBuckets, TFastMutex> records;
  TamberLASPool<Record, TFastMutex> pool;
};
