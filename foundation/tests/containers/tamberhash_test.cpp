/*
 * Tests the bucketed hash table and the string dictionary: adding, lookup, removal, walks,
 * ForEach, and ownership of stored values. A walk keeps the current bucket locked between calls,
 * until it reaches the end or EndIteration is called. The walking thread can take its own bucket
 * lock again, so a forgotten lock shows up only from a second thread, which is why the lock checks
 * run on a helper. HashItem and Value count live instances in shared statics, and the fixtures
 * expect zero after each test. Numbered items live in vectors that must be complete before their
 * addresses enter a hash.
 */
#include "foundation/containers/TamberHash.h"
#include "foundation/strings/TamberStringDict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/TamberText.h"

namespace {

// Runs fn on another thread and waits for it. A bucket left locked by
// mistake would hang the test, so the wait is bounded and a stuck helper
// thread ends the process.
void RunOnOtherThread(const std::function<void()>& fn) {
    // std::thread::join has no time limit, so the promise signals completion and the future is
    // what gets waited on with a bound.
    std::promise<void> done;
    auto future = done.get_future();
    std::thread helper([&] {
        fn();
        done.set_value();
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "a bucket lock is still held by the test thread\n");
        // Returning is not possible here: destroying a joinable std::thread calls std::terminate,
        // and the stuck helper still refers to locals of this frame. _Exit ends the process
        // without running destructors.
        std::_Exit(1);
    }
    // The helper has already signalled, so this wait is short. It keeps done and fn alive until
    // the helper has finished with them.
    helper.join();
}

// Item with a text key. GetKey returns a pointer into name, so the key is valid only while the
// item exists and name is unchanged.
struct HashItem : TamberListLinks<HashItem> {
    HashItem(const char* n, int i) : name(n), id(i) { ++alive; }
    ~HashItem() { --alive; }
    const char* GetKey() const { return name.c_str(); }
    std::string name;
    int id;
    // Shared by all tests in the process, so each test has to bring it back to zero before the
    // next one starts.
    static inline std::atomic<int> alive{0};
};

// Item with an integer key, stored by value in vectors. The hash links through the item itself, so
// an item must not move or be deleted by the hash while it is linked.
struct Numbered : TamberListLinks<Numbered> {
    explicit Numbered(uint32 k) : key(k) {}
    uint32 GetKey() const { return key; }
    uint32 key;
};

// Bucket count and mutex vary per test; the TNullMutex variants are used from a single thread.
template <int Buckets, class Mutex>
using TextHash = TamberHash<HashItem, const char*, const char*, Buckets, Mutex, 0>;
template <int Buckets>
using NumberHash = TamberHash<Numbered, uint32, uint32, Buckets, TFastMutex, 0>;

// With HashUInt32 key i falls in bucket i % Buckets: locking keys
// 0..Buckets-1 from another thread touches every bucket.
template <int Buckets>
void ExpectAllBucketsFree(NumberHash<Buckets>& hash) {
    // Each lock is released before the next is taken. If the caller still holds a bucket, Lock
    // blocks on that key and the bounded wait ends the process, so a failure here is not an
    // ordinary gtest failure.
    RunOnOtherThread([&] {
        for (uint32 k = 0; k < Buckets; ++k) {
            hash.Lock(k);
            hash.Unlock(k);
        }
    });
}

class HashTest : public ::testing::Test {
protected:
    // Runs after the test body, when its local objects are gone. A positive count means a leak, a
    // negative one a double delete.
    void TearDown() override { EXPECT_EQ(HashItem::alive.load(), 0) << "items leaked or deleted twice"; }
};

TEST_F(HashTest, OneBucketIsAListWithLookup) {
    // With one bucket every key collides, so Lookup must compare keys to tell the items apart.
    TextHash<1, TNullMutex> hash(HashString, CompareStrings);
    const char* names[] = {"delta", "alpha", "charlie", "bravo"};
    for (int i = 0; i < 4; ++i) hash.Add(new HashItem(names[i], i));
    EXPECT_EQ(hash.GetCount(), 4);
    HashItem* cursor = nullptr;
    int bucket = -1;
    std::vector<int> order;
    for (HashItem* it = hash.GetFirst(&cursor, &bucket); it != nullptr; it = hash.GetNext(&cursor, &bucket))
        order.push_back(it->id);
    // The ids are insertion positions: 0, 1, 2, 3 is the order of adding, whereas alphabetical
    // order would give 1, 3, 2, 0.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(hash.Lookup("charlie")->id, 2);
    EXPECT_EQ(hash.Lookup("echo"), nullptr);
    hash.RemoveAll(true);
    EXPECT_EQ(hash.GetCount(), 0);
}

TEST_F(HashTest, EmptyWalkWritesNothingAndLocksNothing) {
    NumberHash<10> hash(HashUInt32, CompareUInt32);
    // The pointer and the 77 below are markers that reveal any write by GetFirst. The pointer is
    // compared but must not be dereferenced.
    Numbered* cursor = reinterpret_cast<Numbered*>(0x1);
    int bucket = 77;
    EXPECT_EQ(hash.GetFirst(&cursor, &bucket), nullptr);
    EXPECT_EQ(cursor, reinterpret_cast<Numbered*>(0x1));
    EXPECT_EQ(bucket, 77);
    ExpectAllBucketsFree(hash);
    // GetNext past the last bucket, and EndIteration outside the buckets,
    // do nothing.
    bucket = 10;
    // cursor still holds the marker address, so GetNext has to check the bucket index before it
    // follows the cursor.
    EXPECT_EQ(hash.GetNext(&cursor, &bucket), nullptr);
    hash.EndIteration(10);
    ExpectAllBucketsFree(hash);
}

TEST_F(HashTest, DuplicateKeysFirstAddedWins) {
    TextHash<10, TFastMutex> hash(HashString, CompareStrings);
    HashItem* first = new HashItem("same", 1);
    HashItem* second = new HashItem("same", 2);
    hash.Add(first);
    hash.Add(second);
    EXPECT_EQ(hash.GetCount(), 2);
    EXPECT_EQ(hash.Lookup("same"), first);
    // Remove takes the item, not the key, so it can tell the two duplicates apart. It only
    // unlinks; the caller deletes afterwards, because the bucket's links run through the item.
    hash.Remove(first);
    delete first;
    EXPECT_EQ(hash.GetCount(), 1);
    EXPECT_EQ(hash.Lookup("same"), second);
    hash.Remove(second);
    delete second;
    EXPECT_EQ(hash.GetCount(), 0);
    EXPECT_EQ(hash.Lookup("same"), nullptr);
}

TEST_F(HashTest, WalkInBucketOrderRemovingEverything) {
    NumberHash<10> hash(HashUInt32, CompareUInt32);
    std::vector<Numbered> items;
    items.reserve(25);
    // 7 and 25 share no factor, so this yields each key from 0 to 24 once in mixed order: 0, 7,
    // 14, 21, 3 and so on.
    for (uint32 k = 0; k < 25; ++k) items.emplace_back((k * 7) % 25);
    for (auto& n : items) hash.Add(&n);
    EXPECT_EQ(hash.GetCount(), 25);

    Numbered* cursor = nullptr;
    int bucket = 0;
    std::vector<uint32> seen;
    int lastBucket = -1;
    for (Numbered* n = hash.GetFirst(&cursor, &bucket); n != nullptr; n = hash.GetNext(&cursor, &bucket)) {
        // bucket names the bucket the walk currently holds; key 14, for example, must arrive with
        // bucket 4.
        EXPECT_EQ(static_cast<int>(n->key % 10), bucket);
        EXPECT_GE(bucket, lastBucket) << "buckets are visited in index order";
        lastBucket = bucket;
        seen.push_back(n->key);
        // Remove runs while this thread holds the item's bucket, so it depends on the lock being
        // recursive. GetNext is given the cursor and not n, so it can go on after n is unlinked.
        hash.Remove(n);  // the safe walk allows removing the current item
    }
    EXPECT_EQ(seen.size(), 25u);
    // Together with the size check above, 25 distinct keys show that no item was skipped or
    // returned twice.
    EXPECT_EQ(std::set<uint32>(seen.begin(), seen.end()).size(), 25u);
    EXPECT_EQ(hash.GetCount(), 0);
    ExpectAllBucketsFree(hash);
}

TEST_F(HashTest, WalkEndedEarlyReleasesItsBucket) {
    NumberHash<5> hash(HashUInt32, CompareUInt32);
    std::vector<Numbered> items;
    for (uint32 k = 0; k < 12; ++k) items.emplace_back(k);
    for (auto& n : items) hash.Add(&n);
    Numbered* cursor = nullptr;
    int bucket = 0;
    Numbered* n = hash.GetFirst(&cursor, &bucket);
    // Bucket 0 holds keys 0, 5 and 10, so the fifth item is key 6 in bucket 1. The walk has
    // therefore crossed a bucket boundary and must have released bucket 0 on the way.
    for (int i = 0; i < 4; ++i) n = hash.GetNext(&cursor, &bucket);
    ASSERT_NE(n, nullptr);
    // The walk holds exactly the bucket of the item last returned.
    std::atomic<bool> otherBucketFree{false};
    RunOnOtherThread([&] {
        // The modulo wraps from the last bucket to 0. Being below 5, the number is also a key that
        // falls in that bucket.
        const uint32 other = static_cast<uint32>((bucket + 1) % 5);
        hash.Lock(other);
        hash.Unlock(other);
        otherBucketFree = true;
    });
    EXPECT_TRUE(otherBucketFree.load());
    hash.EndIteration(bucket);
    ExpectAllBucketsFree(hash);
}

// ForEach callback: returning false ends the walk. The stopping call is counted too, so visits
// finishes at 3 rather than 2.
bool StopAtThird(Numbered*, void* context) {
    int* visits = static_cast<int*>(context);
    return ++*visits < 3;
}

// Unlinks the item it was just given, so ForEach must not depend on that item's links afterwards.
// The void pointer carries no type, so the cast has to name the exact hash type passed as context.
bool RemoveEach(Numbered* n, void* context) {
    static_cast<NumberHash<10>*>(context)->Remove(n);
    return true;
}

TEST_F(HashTest, ForEachStopsAndReleases) {
    NumberHash<10> hash(HashUInt32, CompareUInt32);
    std::vector<Numbered> items;
    for (uint32 k = 0; k < 30; ++k) items.emplace_back(k);
    for (auto& n : items) hash.Add(&n);
    int visits = 0;
    // Bucket 0 holds keys 0, 10 and 20, so the third visit stops while the walk is still in the
    // first bucket.
    hash.ForEach(StopAtThird, &visits);
    EXPECT_EQ(visits, 3);
    ExpectAllBucketsFree(hash);

    hash.ForEach(RemoveEach, &hash);
    EXPECT_EQ(hash.GetCount(), 0);
    ExpectAllBucketsFree(hash);
}

TEST_F(HashTest, RemoveAllDeletesEachItemOnce) {
    TextHash<25, TFastMutex> hash(HashString, CompareStrings);
    // HashItem copies the text into its own string, so the temporary behind c_str() needs to live
    // only until the end of this statement.
    for (int i = 0; i < 100; ++i) hash.Add(new HashItem(("key" + std::to_string(i)).c_str(), i));
    EXPECT_EQ(HashItem::alive.load(), 100);
    hash.RemoveAll(true);
    EXPECT_EQ(hash.GetCount(), 0);
    EXPECT_EQ(HashItem::alive.load(), 0);
    EXPECT_EQ(hash.Lookup("key5"), nullptr);
}

TEST_F(HashTest, NoCaseCallbacks) {
    // Both callbacks must ignore case. With a case-sensitive hash, "content-type" could be
    // searched in a different bucket from the one holding "Content-Type".
    TextHash<30, TNullMutex> hash(HashStringNoCase, CompareStringsNoCase);
    hash.Add(new HashItem("Content-Type", 1));
    EXPECT_EQ(hash.Lookup("content-type")->id, 1);
    EXPECT_EQ(hash.Lookup("CONTENT-TYPE")->id, 1);
    EXPECT_EQ(hash.Lookup("content-length"), nullptr);
    hash.RemoveAll(true);
}

// Adds, removes, lookups and walks from several threads on one hash with
// per-bucket locks. Run under the thread sanitizer.
TEST_F(HashTest, SharedHashUnderConcurrentUse) {
    NumberHash<25> hash(HashUInt32, CompareUInt32);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::vector<std::vector<Numbered>> storage(kThreads);
    // All items are built before any thread starts, so no vector reallocates while its items are
    // linked. Keys do not overlap: thread 1 has 400 to 799.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) storage[t].emplace_back(static_cast<uint32>(t * kPerThread + i));
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (auto& n : storage[t]) {
                hash.Add(&n);
                // Keys are unique and no other thread removes this item, so the lookup must return
                // exactly it, even while other threads change the same bucket.
                if (hash.Lookup(n.key) != &n) failed = true;
            }
            for (int i = 0; i < kPerThread; i += 2) hash.Remove(&storage[t][i]);
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
            Numbered* cursor = nullptr;
            int bucket = 0;
            int seen = 0;
            for (Numbered* n = hash.GetFirst(&cursor, &bucket); n != nullptr; n = hash.GetNext(&cursor, &bucket)) {
                if (static_cast<int>(n->key % 25) != bucket) failed = true;
                // Leaving through break skips the GetNext that would release the last bucket.
                // Without EndIteration the writers could block on it and the joins below would not
                // return.
                if (++seen == 10) {
                    hash.EndIteration(bucket);
                    break;
                }
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // Each thread removed its even positions, which leaves 200 of 400, or 800 in total. The loop
    // below checks that the odd ones are those left.
    EXPECT_EQ(hash.GetCount(), kThreads * kPerThread / 2);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(hash.Lookup(static_cast<uint32>(t * kPerThread + i)) != nullptr, i % 2 == 1);
    ExpectAllBucketsFree(hash);
}

// ---- String dictionary -----------------------------------------------------

struct Value {
    explicit Value(int v) : v(v) { ++alive; }
    ~Value() { --alive; }
    int v;
    // Atomic because the concurrent test creates and deletes values on several threads.
    static inline std::atomic<int> alive{0};
};

class DictTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Value::alive.load(), 0) << "values leaked or deleted twice"; }
};

TEST_F(DictTest, OwnedValuesAreReplacedAndDeleted) {
    {
        // Passing true makes the dictionary own its values: it deletes a value when it is replaced
        // and the remaining ones on destruction.
        TamberStringDict<Value, TFastMutex> dict(true);
        Value* first = new Value(1);
        Value* second = new Value(2);
        dict.SetAt("k", first);
        dict.SetAt("k", second);  // deletes first
        EXPECT_EQ(Value::alive.load(), 1);
        EXPECT_EQ(dict.Lookup("k"), second);
        // Storing the pointer already held must not delete it, or the entry would be left pointing
        // at freed memory.
        dict.SetAt("k", second);  // the same value again stays alive
        EXPECT_EQ(Value::alive.load(), 1);
        EXPECT_EQ(dict.Lookup("k")->v, 2);
        // A null value still makes an entry, so the count below is 2. Replacing it has nothing to
        // delete.
        dict.SetAt("n", nullptr);
        dict.SetAt("n", new Value(3));
        EXPECT_EQ(dict.GetCount(), 2);
    }
    // The destructor deleted the pairs and their values.
}

TEST_F(DictTest, UnownedValuesOutliveTheDictionary) {
    Value a(1), b(2);
    {
        // The values are on the stack, so the dictionary must be created with false; deleting them
        // would be invalid.
        TamberStringDict<Value> dict(false);
        dict.SetAt("a", &a);
        dict.SetAt("b", &b);
        dict.SetAt("a", &b);  // not deleted: not owned
        EXPECT_EQ(dict.Lookup("a"), &b);
    }
    EXPECT_EQ(Value::alive.load(), 2);
    EXPECT_EQ(a.v, 1);
}

TEST_F(DictTest, KeysAreExactAndCaseSensitive) {
    TamberStringDict<Value, TFastMutex> dict(true);
    dict.SetAt("key", new Value(1));
    dict.SetAt("Key2", new Value(2));
    struct Case {
        const char* key;
        int value;  // 0: absent
    };
    // Near misses around "key": changed case, a trailing space, a shorter prefix and the empty
    // key. Stored values start at 1 so that 0 can stand for absent.
    const Case kCases[] = {{"key", 1}, {"Key", 0}, {"KEY", 0}, {"key ", 0}, {"ke", 0}, {"Key2", 2}, {"", 0}};
    for (const Case& c : kCases) {
        Value* v = dict.Lookup(c.key);
        EXPECT_EQ(v ? v->v : 0, c.value) << '"' << c.key << '"';
        EXPECT_EQ(dict.ContainsKey(c.key), c.value != 0) << '"' << c.key << '"';
    }
    // After a miss walked all keys no bucket is held: another thread can
    // still change the dictionary.
    RunOnOtherThread([&] { dict.SetAt("other", new Value(3)); });
    EXPECT_TRUE(dict.ContainsKey("other"));
    // ContainsKey has just reported a hit, so this change checks that a successful search leaves
    // no lock in the way either.
    RunOnOtherThread([&] { dict.SetAt("more", new Value(4)); });
}

TEST_F(DictTest, NullKeyIsTheEmptyKey) {
    TamberStringDict<Value> dict(true);
    // Null is mapped to the empty key on storing as well as on lookup, so one entry answers to
    // both forms.
    dict.SetAt(nullptr, new Value(5));
    EXPECT_EQ(dict.Lookup("")->v, 5);
    EXPECT_EQ(dict.Lookup(nullptr)->v, 5);
    EXPECT_TRUE(dict.ContainsKey(nullptr));
}

TEST_F(DictTest, KeysInBucketOrder) {
    TamberStringDict<Value, TFastMutex> dict(false);
    // GetKeys returns a new array that the caller deletes, even when there are no keys.
    TamberStringArray* none = dict.GetKeys();
    EXPECT_EQ(none->GetCount(), 0);
    delete none;

    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("path/" + std::to_string(i));
    for (const auto& k : keys) dict.SetAt(k.c_str(), nullptr);
    EXPECT_EQ(dict.GetCount(), 300);

    TamberStringArray* listed = dict.GetKeys();
    ASSERT_EQ(listed->GetCount(), 300);
    unsigned lastBucket = 0;
    std::set<std::string> unique;
    for (int i = 0; i < listed->GetCount(); ++i) {
        const char* k = *listed->GetAt(i);
        // Recomputes the key's bucket, which relies on 100 being the dictionary's own bucket
        // count. With 300 keys, buckets are shared, so equal neighbours are allowed.
        const unsigned bucket = HashString(k, 100);
        EXPECT_GE(bucket, lastBucket) << k;
        lastBucket = bucket;
        unique.insert(k);
    }
    EXPECT_EQ(unique.size(), 300u);
    delete listed;

    // A key walk ended early releases its bucket.
    TamberStringDict<Value, TFastMutex>::DictPair* cursor = nullptr;
    int bucket = 0;
    const char* k = dict.GetFirstKey(&cursor, &bucket);
    k = dict.GetNextKey(&cursor, &bucket);
    ASSERT_NE(k, nullptr);
    dict.EndIteration(bucket);
    RunOnOtherThread([&] {
        // Setting each existing key again needs each key's bucket, including the one where the
        // walk stopped.
        for (const auto& key : keys) dict.SetAt(key.c_str(), nullptr);
    });
}

TEST_F(DictTest, SharedDictionaryUnderConcurrentUse) {
    TamberStringDict<Value, TFastMutex> dict(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string key = "k" + std::to_string(i % 50);
                // All threads write the same 50 keys, so a value is often deleted by a different
                // thread than its creator. The lookup result is discarded because another thread
                // may replace and delete that value at any moment.
                dict.SetAt(key.c_str(), new Value(t * 1000 + i));
                (void)dict.Lookup(key.c_str());
                (void)dict.ContainsKey(key.c_str());
            }
        });
    }
    threads.emplace_back([&] {
        // Each call walks all buckets while the writers replace values, and the returned array is
        // freed at once.
        for (int i = 0; i < 30; ++i) delete dict.GetKeys();
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(dict.GetCount(), 50);
    // 1200 values were created and one per key remains, so 1150 must have been deleted on
    // replacement.
    EXPECT_EQ(Value::alive.load(), 50);
    dict.RemoveAll();
    EXPECT_EQ(Value::alive.load(), 0);
    EXPECT_EQ(dict.GetCount(), 0);
}

}  // namespace
