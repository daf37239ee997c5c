// TamberHash: a fixed array of buckets, each an intrusive TamberList, with
// a hash callback that maps a key to a bucket and a compare callback that
// tells whether an item has a key.
//
// The hash stores no copies: every item is a record of its user that
// carries its own key (returned by its GetKey(), convertible to KeyIn) and
// list links for link number N. The hash never allocates and never resizes.
// Each bucket has its own lock (the Mutex policy); there is no table lock.
//
// Iterations (GetFirst / GetNext, the bucket walk of Lookup) hold the lock
// of one bucket at a time; a walk left early must be ended with
// EndIteration, otherwise that bucket stays locked.
#pragma once

#include <atomic>

#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

template <class T, class KeyIn, class KeyStored, int nBuckets, class Mutex = TNullMutex, int N = 0>
class TamberHash {
    static_assert(nBuckets >= 1, "a hash needs at least one bucket");

public:
    using Bucket = TamberList<T, Mutex, N>;
    // Returns the bucket index of key, below nBuckets.
    using HashFunction = unsigned int (*)(KeyIn key, unsigned int bucketCount);
    // Returns 0 when an item with itemKey has the key.
    using CompareFunction = int (*)(KeyStored itemKey, KeyIn key);

    TamberHash(HashFunction hash, CompareFunction compare) : hash_(hash), compare_(compare) {}
    // Items are not touched: owners of the items call RemoveAll(true) first.
    ~TamberHash() = default;

    TamberHash(const TamberHash&) = delete;
    TamberHash& operator=(const TamberHash&) = delete;

    // Links the item behind the items of its bucket. Duplicate keys are not
    // detected: Lookup finds the item added first.
    void Add(T* item) {
        buckets_[BucketOf(item->GetKey())].AddTail(item);
        count_.fetch_add(1);
    }

    // Unlinks an item of this hash; its key must not have changed since Add.
    void Remove(T* item) {
        buckets_[BucketOf(item->GetKey())].Remove(item);
        count_.fetch_sub(1);
    }

    // The first item added with the key, or null. Leaves the bucket unlocked.
    T* Lookup(KeyIn key) {
        Bucket& bucket = buckets_[BucketOf(key)];
        for (T* item = bucket.GetFirst(); item != nullptr; item = bucket.GetNext(item)) {
            if (compare_(item->GetKey(), key) == 0) {
                bucket.EndIteration();
                return item;
            }
        }
        return nullptr;
    }

    // Walk over all items, bucket by bucket, with the buckets' safe
    // iteration: the caller may Remove the item just returned. The bucket of
    // the returned item stays locked until the walk leaves it; the caller
    // keeps cursor and bucketIndex between the calls. An empty hash returns
    // null at once without writing cursor or bucketIndex.
    T* GetFirst(T** cursor, int* bucketIndex) {
        if (GetCount() == 0) return nullptr;
        for (*bucketIndex = 0; *bucketIndex < nBuckets; ++*bucketIndex) {
            T* item = buckets_[*bucketIndex].GetFirstSafe(cursor);
            if (item != nullptr) return item;
        }
        return nullptr;
    }
    T* GetNext(T** cursor, int* bucketIndex) {
        if (*bucketIndex < 0 || *bucketIndex >= nBuckets) return nullptr;
        T* item = buckets_[*bucketIndex].GetNextSafe(cursor);
        while (item == nullptr) {
            if (++*bucketIndex >= nBuckets) return nullptr;
            item = buckets_[*bucketIndex].GetFirstSafe(cursor);
        }
        return item;
    }

    // Ends a walk that is left before it returned null.
    void EndIteration(int bucketIndex) {
        if (bucketIndex >= 0 && bucketIndex < nBuckets) buckets_[bucketIndex].EndIteration();
    }

    // Calls function for every item, bucket by bucket (it may Remove the
    // item it gets); stops as soon as function returns false.
    void ForEach(bool (*function)(T* item, void* context), void* context) {
        for (int i = 0; i < nBuckets; ++i) {
            T* cursor = nullptr;
            for (T* item = buckets_[i].GetFirstSafe(&cursor); item != nullptr;
                 item = buckets_[i].GetNextSafe(&cursor)) {
                if (!function(item, context)) {
                    buckets_[i].EndIteration();
                    return;
                }
            }
        }
    }

    // Empties every bucket in index order; deleteItems deletes the items.
    void RemoveAll(bool deleteItems) {
        for (int i = 0; i < nBuckets; ++i) buckets_[i].RemoveAll(deleteItems);
        count_.store(0);
    }

    // Read without a lock: may be out of date at once.
    int GetCount() const { return count_.load(std::memory_order_relaxed); }

    // The bucket lock of a key, for callers that check and change the items
    // of one key as one step.
    void Lock(KeyIn key) { buckets_[BucketOf(key)].Lock(); }
    void Unlock(KeyIn key) { buckets_[BucketOf(key)].Unlock(); }

private:
    int BucketOf(KeyIn key) const {
        // The callbacks reduce modulo nBuckets; the second modulo only guards
        // against a callback that does not.
        return static_cast<int>(hash_(key, static_cast<unsigned int>(nBuckets)) % static_cast<unsigned int>(nBuckets));
    }

    Bucket buckets_[nBuckets];
    HashFunction hash_;
    CompareFunction compare_;
    // Different threads change it under different bucket locks.
    std::atomic<int32> count_{0};
};
