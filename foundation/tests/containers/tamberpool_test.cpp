#include "foundation/containers/TamberArrayLAS.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberLASPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "foundation/strings/CStr.h"

namespace {

// A pooled record that links free objects through its list link.
struct Entry : TamberListLinks<Entry> {
    Entry() { ++constructed; }
    ~Entry() { ++destroyed; }
    int value = 0;
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
};

// A pooled record with a free-list link of its own.
struct Chunk {
    Chunk* poolLink = nullptr;
    int id = 0;
};

TEST(LASPool, GetTakesTheLastPutFirstAndGrowsByPercentage) {
    TamberLASPool<Entry, TNullMutex> pool(2, 50);
    EXPECT_EQ(pool.GetTotal(), 2);
    EXPECT_EQ(pool.GetFreeCount(), 2);
    Entry* first = pool.Get();
    Entry* second = pool.Get();
    // The block's last object heads the free list.
    EXPECT_EQ(first, second + 1);
    EXPECT_EQ(pool.GetFreeCount(), 0);
    Entry* third = pool.Get();  // a block of 2 * 50 / 100 = 1
    EXPECT_EQ(pool.GetTotal(), 3);
    EXPECT_EQ(pool.GetFreeCount(), 0);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    pool.Put(first);
    pool.Put(second);
    pool.Put(third);
    EXPECT_EQ(pool.GetFreeCount(), 3);
    EXPECT_EQ(pool.GetTotal(), 3);
}

TEST(LASPool, LastInFirstOutKeepsFieldValues) {
    TamberLASPool<Entry, TNullMutex> pool(4, 25);
    Entry* a = pool.Get();
    Entry* b = pool.Get();
    a->value = 11;
    b->value = 22;
    pool.Put(a);
    pool.Put(b);
    Entry* x = pool.Get();
    Entry* y = pool.Get();
    EXPECT_EQ(x, b);
    EXPECT_EQ(y, a);
    // Get and Put neither construct nor destroy.
    EXPECT_EQ(x->value, 22);
    EXPECT_EQ(y->value, 11);
}

TEST(LASPool, GrowthSequence) {
    struct Case {
        int initial;
        int growth;
        std::vector<int> totals;  // total after each growth
    };
    const Case kCases[] = {
        {100, 25, {125, 156, 195}},
        {0, 25, {1, 2, 3, 4, 5}},   // 0 objects: one at a time while total * 25 < 100
        {3, 50, {4, 6, 9}},
        {1, 0, {2, 3}},             // no growth: one object at a time
    };
    for (const Case& c : kCases) {
        TamberLASPool<Chunk, TNullMutex> pool(c.initial, c.growth);
        EXPECT_EQ(pool.GetTotal(), c.initial);
        std::vector<int> totals;
        int last = pool.GetTotal();
        std::set<Chunk*> handed;
        while (totals.size() < c.totals.size()) {
            Chunk* chunk = pool.Get();
            ASSERT_NE(chunk, nullptr);
            EXPECT_TRUE(handed.insert(chunk).second) << "object handed out twice";
            if (pool.GetTotal() != last) {
                last = pool.GetTotal();
                totals.push_back(last);
            }
        }
        EXPECT_EQ(totals, c.totals) << "initial " << c.initial << " growth " << c.growth;
    }
}

TEST(LASPool, ResetFreesEverythingAndDestructorDestroysAll) {
    const int constructedBefore = Entry::constructed.load();
    const int destroyedBefore = Entry::destroyed.load();
    {
        TamberLASPool<Entry, TNullMutex> pool(2, 100);
        std::vector<Entry*> held;
        for (int i = 0; i < 5; ++i) held.push_back(pool.Get());
        EXPECT_EQ(pool.GetTotal(), 8);  // 2, +2, +4
        EXPECT_EQ(pool.GetFreeCount(), 3);
        pool.Reset();
        EXPECT_EQ(pool.GetFreeCount(), pool.GetTotal());
        // Every object is handed out again exactly once, without growing.
        std::set<Entry*> seen;
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(seen.insert(pool.Get()).second);
        EXPECT_EQ(pool.GetTotal(), 8);
        EXPECT_EQ(Entry::constructed.load() - constructedBefore, 8);
        EXPECT_EQ(Entry::destroyed.load() - destroyedBefore, 0);
    }
    // Objects still held when the pool goes are destroyed with it, once.
    EXPECT_EQ(Entry::destroyed.load() - destroyedBefore, 8);
}

TEST(LASPool, SharedPoolFromSeveralThreads) {
    TamberLASPool<Chunk, TFastMutex> pool(8, 25);
    std::vector<std::thread> threads;
    std::atomic<bool> clash{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                std::vector<Chunk*> mine;
                for (int i = 0; i < 10; ++i) {
                    Chunk* c = pool.Get();
                    c->id = t * 1000000 + round * 100 + i;
                    mine.push_back(c);
                }
                for (int i = 0; i < 10; ++i)
                    if (mine[i]->id != t * 1000000 + round * 100 + i) clash = true;
                for (Chunk* c : mine) pool.Put(c);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(clash.load()) << "one object handed to two threads";
    EXPECT_EQ(pool.GetFreeCount(), pool.GetTotal());
}

TEST(ArrayLAS, RefillsFromItsPoolWithoutNewBlocks) {
    const int destroyedBefore = Entry::destroyed.load();
    {
        TamberArrayLAS<Entry, TNullMutex> array(3, 25);
        EXPECT_EQ(array.GetPool().GetTotal(), 3);
        std::set<Entry*> objects;
        for (int expected = 0; expected < 3; ++expected) {
            int index = -1;
            Entry* e = array.AddNew(&index);
            EXPECT_EQ(index, expected);
            e->value = expected;
            objects.insert(e);
        }
        EXPECT_EQ(array.GetCount(), 3);
        array.RemoveAll();
        EXPECT_EQ(array.GetCount(), 0);
        EXPECT_EQ(array.GetPool().GetFreeCount(), array.GetPool().GetTotal());
        EXPECT_EQ(Entry::destroyed.load(), destroyedBefore);

        int index = -1;
        Entry* again = array.AddNew(&index);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(objects.count(again), 1u) << "an object of the pool, not a new one";
        EXPECT_EQ(array.GetPool().GetTotal(), 3);

        // RemoveAt hands the object back without deleting it.
        EXPECT_EQ(array.RemoveAt(0), again);
        EXPECT_EQ(array.GetCount(), 0);

        // Deleting pooled objects would free them twice: the flag is ignored.
        array.AddNew(&index);
        array.RemoveAll(true);
        EXPECT_EQ(array.GetCount(), 0);
        EXPECT_EQ(Entry::destroyed.load(), destroyedBefore);
        for (int i = 0; i < 7; ++i) array.AddNew(&index);
        EXPECT_EQ(index, 6);
    }
    // The pool destroyed every object once (3, then one at a time up to 7).
    EXPECT_EQ(Entry::destroyed.load() - destroyedBefore, 7);
}

TEST(BlockPool, PacksAllocationsAndStartsNewBlocksBySize) {
    TamberBlockPool pool(100);
    char* a = static_cast<char*>(pool.Alloc(40));
    char* b = static_cast<char*>(pool.Alloc(40));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 40) << "packed byte by byte in one block";
    char* c = static_cast<char*>(pool.Alloc(40));  // 20 bytes left: a new block
    EXPECT_NE(c, b + 40);
    // The new block holds 100 bytes: 60 are left after c.
    EXPECT_TRUE(pool.Extend(c, 60));
    EXPECT_FALSE(pool.Extend(c, 1));

    char* big = static_cast<char*>(pool.Alloc(150));  // 3 * 150 = 450 bytes
    ASSERT_NE(big, nullptr);
    std::memset(big, 'x', 150);
    EXPECT_TRUE(pool.Extend(big, 300));
    std::memset(big + 150, 'y', 300);
    EXPECT_FALSE(pool.Extend(big, 1));
}

TEST(BlockPool, ExtendOnlyTheMostRecentAllocation) {
    TamberBlockPool pool(100);
    void* p = pool.Alloc(5);
    EXPECT_TRUE(pool.Extend(p, 10));
    void* q = pool.Alloc(5);
    EXPECT_FALSE(pool.Extend(p, 10));
    EXPECT_EQ(static_cast<char*>(q), static_cast<char*>(p) + 15);
    EXPECT_FALSE(pool.Extend(nullptr, 1));
    EXPECT_FALSE(pool.Extend(q, -5));
    EXPECT_TRUE(pool.Extend(q, 0));

    TamberBlockPool empty(100);
    EXPECT_FALSE(empty.Extend(nullptr, 0));
}

TEST(BlockPool, StrDupAndDupString) {
    TamberBlockPool pool(100);
    char* e1 = pool.StrDup(nullptr);
    char* e2 = pool.StrDup(nullptr);
    EXPECT_EQ(e1, e2);
    EXPECT_STREQ(e1, "");
    char* abc = pool.StrDup("abc");
    EXPECT_STREQ(abc, "abc");
    // StrDup(null) used no pool memory and "abc" took 4 bytes.
    char* next = static_cast<char*>(pool.Alloc(1));
    EXPECT_EQ(next, abc + 4);

    CStr binary;
    binary.AppendBytes("a\0b", 3);
    char* copy = pool.DupString(binary);
    EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
    EXPECT_EQ(copy, next + 1);
    char* emptyCopy = pool.DupString(CStr());
    EXPECT_STREQ(emptyCopy, "");
}

TEST(BlockPool, ResetKeepsBlocksForReuse) {
    TamberBlockPool pool(100);
    // Three blocks of 100 bytes.
    std::vector<char*> before;
    for (int i = 0; i < 3; ++i) before.push_back(static_cast<char*>(pool.Alloc(80)));
    pool.Reset(false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.Alloc(80), before[i]) << "block " << i << " reused in order";
    pool.Reset(false);
    // A first request that does not fit the first block moves on to the
    // second kept block and grows it in place or elsewhere: the new data
    // must be fully usable.
    char* big = static_cast<char*>(pool.Alloc(200));
    ASSERT_NE(big, nullptr);
    std::memset(big, 'z', 200);
    EXPECT_TRUE(pool.Extend(big, 400));  // the block was grown to 3 * 200
    std::memset(big + 200, 'w', 400);
    // The third kept block follows.
    EXPECT_EQ(pool.Alloc(80), before[2]);

    pool.FreeAll();
    pool.FreeAll();  // on a pool without blocks: nothing
    char* fresh = static_cast<char*>(pool.Alloc(10));
    ASSERT_NE(fresh, nullptr);
    std::memset(fresh, 1, 10);
}

TEST(BlockPool, ZeroByteRequestsAndResetOfEmptyPool) {
    TamberBlockPool pool(16);
    pool.Reset(false);
    void* p = pool.Alloc(0);  // a pool without a block still needs one
    EXPECT_NE(p, nullptr);
    void* q = pool.Alloc(16);
    EXPECT_EQ(q, p);
    TamberBlockPool zeroSized(0);
    char* text = zeroSized.StrDup("hello");
    EXPECT_STREQ(text, "hello");
}

}  // namespace
