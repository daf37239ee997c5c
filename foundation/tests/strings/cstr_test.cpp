// Blocks, copy-on-write, capacities, the manager and the fatal path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/strings/CStrMgr.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/CStrTestSupport.h"

namespace {

// Made during static initialisation, before main: the manager must already
// work then.
CStr g_staticString("made before main");

// Counts text bytes without the terminator, so a block's buffer holds capacity + 1 bytes.
int Capacity(const CStr& s) { return s.GetData()->capacity; }
int RefCount(const CStr& s) { return s.GetData()->refCount.load(); }
bool IsSharedEmpty(const CStr& s) { return s.GetData() == CStr::SharedEmptyData(); }

using testenv::ToStd;

TEST(CStrBlock, StaticInitialisationWorks) {
    EXPECT_STREQ(g_staticString, "made before main");
    EXPECT_EQ(Capacity(g_staticString), 19);  // 16 | 3
}

TEST(CStrBlock, SharedEmptyBlockShape) {
    const CStrData* e = CStr::SharedEmptyData();
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(e->capacity, 1);
    EXPECT_STREQ(e->text, "");
    // Read before s exists, so s does not contribute to the count. Only a lower bound is checked,
    // because other empty strings in the program may hold this block too.
    EXPECT_GE(e->refCount.load(), 2);
    CStr s;
    EXPECT_TRUE(IsSharedEmpty(s));
    EXPECT_NE(static_cast<const char*>(s), nullptr);
    EXPECT_EQ(s.FirstChar(), 0);
    EXPECT_EQ(s.LastChar(), 0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.NotEmpty());
}

// An own block gets the larger of text length and minCapacity, or'ed with 3 and raised to at least
// 7: "ab" with 8 gives 8 | 3 = 11, while "abc" gives 3, raised to 7. Empty or null text stays on
// the shared empty block only while minCapacity is 0.
TEST(CStrBlock, ConstructFromTextCapacities) {
    struct Case {
        const char* text;
        int minCapacity;
        bool sharedEmpty;
        int capacity;
    };
    const Case kCases[] = {
        {"", 0, true, 1},
        {nullptr, 0, true, 1},
        {"", 10, false, 11},
        {nullptr, 10, false, 11},
        {"abc", 0, false, 7},
        {"abcdefg", 0, false, 7},
        {"abcdefgh", 0, false, 11},           // 8 -> 11
        {"abcdefghijkl", 0, false, 15},       // 12 -> 15
        {"ab", 8, false, 11},
        {"abcdefghijklmnop", 3, false, 19},  // capacity at least the length
    };
    for (const Case& c : kCases) {
        CStr s(c.text, c.minCapacity);
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " min " + std::to_string(c.minCapacity));
        EXPECT_EQ(IsSharedEmpty(s), c.sharedEmpty);
        EXPECT_EQ(Capacity(s), c.capacity);
        EXPECT_EQ(s.Len(), c.text ? static_cast<int>(std::strlen(c.text)) : 0);
        EXPECT_STREQ(s, c.text ? c.text : "");
        // The count of the shared empty block depends on how many empty strings exist, so only own
        // blocks can be checked for exactly 1.
        if (!c.sharedEmpty) {
            EXPECT_EQ(RefCount(s), 1);
        }
    }
}

TEST(CStrBlock, ReservingConstructorRounding) {
    struct Case {
        int reserve;
        int capacity;
    };
    // c | 3, at least 7: buffers of 8, 12, 16, ... bytes.
    const Case kCases[] = {{0, 7},  {1, 7},   {5, 7},       {7, 7},       {8, 11},      {11, 11},
                           {12, 15}, {13, 15}, {1023, 1023}, {1024, 1027}, {1025, 1027}, {-5, 7}};
    // A negative request is accepted: -5 | 3 is still -5, and the minimum lifts it to 7.
    for (const Case& c : kCases) {
        CStr s(c.reserve);
        SCOPED_TRACE(c.reserve);
        EXPECT_FALSE(IsSharedEmpty(s)) << "allocates even for 0";
        EXPECT_EQ(Capacity(s), c.capacity);
        EXPECT_EQ(s.Len(), 0);
        EXPECT_EQ((Capacity(s) + 1) % 4, 0);
    }
}

TEST(CStrBlock, AssignEmptyOrNullMovesToSharedEmpty) {
    CStr s("something");
    s = "";
    EXPECT_TRUE(IsSharedEmpty(s));
    // The 43 bytes of capacity do not keep the block alive: assigning null or empty text gives it
    // up, whereas Empty() on an unshared string keeps it.
    CStr t("other", 40);
    t = static_cast<const char*>(nullptr);
    EXPECT_TRUE(IsSharedEmpty(t));
}

// The first text has 21 characters, so the capacity is 21 | 3 = 23, and every later text of up to
// 23 characters must fit into the same block.
TEST(CStrBlock, AssignReusesUnsharedBufferAlsoFromItself) {
    CStr s("hello wonderful world");
    const CStrData* block = s.GetData();
    const char* buffer = s.GetData()->text;
    s = "short";
    EXPECT_EQ(s.GetData(), block);
    EXPECT_EQ(s.GetData()->text, buffer);
    EXPECT_STREQ(s, "short");

    s = "hello wonderful world";
    // Source and destination overlap in one buffer, so the assignment must neither release the
    // block first nor use a copy that breaks on overlapping ranges. Dropping the 6 bytes of "hello
    // " leaves 15 characters.
    s = static_cast<const char*>(s) + 6;  // points into its own text
    EXPECT_EQ(s.GetData(), block);
    EXPECT_STREQ(s, "wonderful world");
    EXPECT_EQ(s.Len(), 15);

    // Longer than the capacity: a new block.
    s = "a text much longer than the twenty-three bytes of capacity";
    EXPECT_NE(s.GetData(), block);
}

TEST(CStrBlock, AssignToSharedStringDoesNotTouchTheOtherHolder) {
    CStr a("original text");
    CStr b(a);
    b = "new";
    EXPECT_STREQ(a, "original text");
    EXPECT_STREQ(b, "new");
    EXPECT_EQ(RefCount(a), 1);
}

TEST(CStrBlock, CopyOnWrite) {
    CStr a("shared text");
    CStr b(a);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(RefCount(a), 2);
    // The count is 2 here, so the append must first move b to its own block; writing in place
    // would change a as well. Leaving the old block brings a's count back to 1.
    b += "!";
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_STREQ(a, "shared text");
    EXPECT_STREQ(b, "shared text!");
    EXPECT_EQ(RefCount(a), 1);
    EXPECT_EQ(RefCount(b), 1);

    CStr c;
    c = a;
    EXPECT_EQ(c.GetData(), a.GetData());
    c = c;  // self-assignment keeps everything
    // The two holders are a and c, since b left this block when it was appended to. A
    // self-assignment that released before acquiring, or counted twice, would show up here.
    EXPECT_EQ(RefCount(a), 2);
}

TEST(CStrBlock, EmptyKeepsCapacity) {
    CStr a("some text of twenty-five", 60);
    EXPECT_EQ(Capacity(a), 63);
    CStr b(a);
    const CStrData* shared = a.GetData();
    // b is emptied while a still holds the block, which covers the shared case. It also drops a's
    // count to 1, and the unshared case below relies on that.
    b.Empty();
    EXPECT_NE(b.GetData(), shared) << "a shared string gets a new block";
    EXPECT_EQ(Capacity(b), 63);
    EXPECT_EQ(b.Len(), 0);
    EXPECT_STREQ(a, "some text of twenty-five");
    EXPECT_EQ(RefCount(a), 1);

    const char* buffer = a.GetData()->text;
    a.Empty();
    EXPECT_EQ(a.GetData(), shared) << "an unshared string keeps its block";
    EXPECT_EQ(a.GetData()->text, buffer);
    EXPECT_EQ(Capacity(a), 63);
    EXPECT_FALSE(IsSharedEmpty(a));

    CStr e;
    e.Empty();
    EXPECT_TRUE(IsSharedEmpty(e));
}

TEST(CStrBlock, SetToSharedEmpty) {
    CStr a("abc", 100);
    a.SetToSharedEmpty();
    EXPECT_TRUE(IsSharedEmpty(a));
    a.SetToSharedEmpty();
    EXPECT_TRUE(IsSharedEmpty(a));
}

// Below 1024 bytes of length the new capacity is just the request, or'ed with 3. From 1024 on it
// is at least the length plus a tenth, and from 65536 on at least the length plus half. The base
// is the current length, not the capacity: 2000 gives 2200 | 3 = 2203, although that string
// already had a capacity of 2003.
TEST(CStrBlock, GrowthRule) {
    struct Case {
        const char* name;
        int length;
        bool shared;
        int request;
        int capacity;
    };
    const Case kCases[] = {
        {"1023 bytes grown by one", 1023, false, 1024, 1027},
        {"1024 bytes grown by one", 1024, true, 1025, 1127},  // 1024 + 102 = 1126
        {"shared 2000 for 2001", 2000, true, 2001, 2203},      // 2200 rounded
        {"1000 grown to 1100", 1000, false, 1100, 1103},
        {"shared 100000 grown by one", 100000, true, 100001, 150003},
        {"65535 grown by one", 65535, false, 65536, 72091},   // 65535 + 6553 = 72088 -> 72091
        {"65536 shared by one", 65536, true, 65537, 98307},   // 65536 + 32768 = 98304 -> 98307
        {"short strings grow exactly", 10, false, 30, 31},
        {"shared copy with a smaller request", 50, true, 5, 51},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string text(static_cast<size_t>(c.length), 'x');
        CStr s(text.c_str());
        ASSERT_EQ(Capacity(s), c.length | 3);
        CStr other;
        // In the shared rows the request can already fit: length 1024 has capacity 1027, so a
        // request for 1025 would not reallocate an unshared string. The second holder forces the
        // copy, and with it the growth rule. In the last row the request of 5 is below the length,
        // so the 50 bytes of text decide: 50 | 3 = 51.
        if (c.shared) other = s;
        s.MakeWritable(c.request);
        EXPECT_EQ(Capacity(s), c.capacity);
        EXPECT_EQ(s.Len(), c.length);
        EXPECT_EQ(ToStd(s), text);
        EXPECT_EQ(RefCount(s), 1);
    }
}

TEST(CStrBlock, AppendGrowthFollowsTheRule) {
    // Appending one byte to strings whose capacity equals their length.
    CStr a(std::string(1023, 'a').c_str());
    ASSERT_EQ(Capacity(a), 1023);
    // The old length of 1023 is just under the limit, so there is no extra tenth: 1024 | 3 = 1027.
    a += 'b';
    EXPECT_EQ(Capacity(a), 1027);
    EXPECT_EQ(a.Len(), 1024);

    CStr b(std::string(1027, 'b').c_str());
    ASSERT_EQ(Capacity(b), 1027);
    b += 'c';
    // The length before the append is the base: 1027 + 102 = 1129, or'ed with 3 gives 1131.
    EXPECT_EQ(Capacity(b), (1027 + 102) | 3);
}

TEST(CStrBlock, SharedStringIsCopiedEvenWhenLargeEnough) {
    CStr a("abc", 100);
    CStr b(a);
    b.MakeWritable(10);
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_STREQ(b, "abc");
    // Unshared and large enough: nothing happens.
    const CStrData* block = b.GetData();
    b.Reserve(5);
    EXPECT_EQ(b.GetData(), block);
}

TEST(CStrBlock, GetBufferAndReleaseBuffer) {
    CStr s;
    char* p = s.GetBuffer(20);
    EXPECT_GE(Capacity(s), 20);
    std::strcpy(p, "direct write");
    // Writing through the pointer does not update the length. Without an argument, ReleaseBuffer
    // takes it from the terminator that strcpy wrote, here 12.
    s.ReleaseBuffer();
    EXPECT_EQ(s.Len(), 12);
    EXPECT_STREQ(s, "direct write");

    p = s.GetBuffer(20);
    std::memcpy(p, "abcdef", 6);
    // memcpy wrote no terminator after its six bytes, so the length is passed explicitly and the
    // text is cut after "abc".
    s.ReleaseBuffer(3);
    EXPECT_EQ(s.Len(), 3);
    EXPECT_STREQ(s, "abc");

    CStr e;
    e.ReleaseBuffer();  // the shared empty block is never written
    EXPECT_TRUE(IsSharedEmpty(e));
}

TEST(CStrBlock, EmbeddedZeroBytes) {
    CStr s;
    // The byte count must be passed, since strlen would stop at 2. The zero counts towards Len(),
    // while C string comparison sees only "ab". Index 5, equal to the length, reads the
    // terminator.
    s.AppendBytes("ab\0cd", 5);
    EXPECT_EQ(s.Len(), 5);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(s.GetAt(3), 'c');
    EXPECT_EQ(s[4], 'd');
    EXPECT_EQ(s[5], 0);
    s.AppendChar(0);
    EXPECT_EQ(s.Len(), 6);
    EXPECT_EQ(s.LastChar(), 0);
}

TEST(CStrBlock, SetAtWritesInPlace) {
    CStr s;
    s = "abc";
    s.SetAt(1, 'X');
    EXPECT_STREQ(s, "aXc");
}

TEST(CStrManager, AllocReusesPiecesLastInFirstOut) {
    CStrMgrLock lock;
    void* a = CStrMgr::Alloc(40);
    void* b = CStrMgr::Alloc(40);
    CStrMgr::Free(a, 40);
    CStrMgr::Free(b, 40);
    // b was freed last, so it comes back first. Free is given the same size as Alloc, here 40 for
    // both pieces.
    EXPECT_EQ(CStrMgr::Alloc(40), b);
    EXPECT_EQ(CStrMgr::Alloc(40), a);
    CStrMgr::Free(a, 40);
    CStrMgr::Free(b, 40);
}

TEST(CStrManager, LargePiecesAreNotCached) {
    const int before = CStrMgr::CachedCount(0);
    CStrMgrLock lock;
    void* big = CStrMgr::Alloc(4096);
    std::memset(big, 1, 4096);
    CStrMgr::Free(big, 4096);
    EXPECT_EQ(CStrMgr::CachedCount(0), before);
}

TEST(CStrManager, TrimFreeListsKeepsAtMostKeep) {
    // Buffers of 100 bytes (capacity 99) fall into size class 25.
    const int kClass = 25;
    std::vector<CStr> live;
    // The int selects the reserving constructor: 99 | 3 is 99, so each buffer takes 100 bytes.
    // These strings keep their pieces while the 500 others go back to the free list.
    for (int i = 0; i < 50; ++i) live.emplace_back(99);
    {
        std::vector<CStr> dropped;
        for (int i = 0; i < 500; ++i) dropped.emplace_back(99);
    }
    // A lower bound, because earlier tests may have left pieces of this class in the list.
    EXPECT_GE(CStrMgr::CachedCount(kClass), 500);
    for (CStr& s : live) s = "still in use";
    CStrMgr::TrimFreeLists(200);
    for (int i = 0; i < CStrMgr::kListCount; ++i) {
        EXPECT_LE(CStrMgr::CachedCount(i), 200) << "class " << i;
    }
    EXPECT_EQ(CStrMgr::CachedCount(kClass), 200);
    for (const CStr& s : live) EXPECT_STREQ(s, "still in use");
    CStrMgr::TrimFreeLists(0);
    EXPECT_EQ(CStrMgr::CachedCount(kClass), 0);
    // The live strings still work and grow.
    live[0] += " and grown";
    // The 22 characters fit into the capacity of 99, so the append works in the block that was
    // held throughout both trims.
    EXPECT_STREQ(live[0], "still in use and grown");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(CStrManagerDeathTest, CachedPieceIsPoisonedUnderAddressSanitizer) {
    // A text pointer kept after its string died points into a cached piece.
    EXPECT_DEATH(
        {
            const char* dangling;
            {
                CStr s("a text that goes back to the free list");
                dangling = s;
            }
            volatile char c = dangling[20];
            (void)c;
        },
        "use-after-poison");
}
#endif

TEST(CStrFatal, AbortThrowsFailedWithItsCode) {
    for (int code : {2, 3, 4}) {
        testing::internal::CaptureStdout();
        try {
            cstr_abort_application(code);
            ADD_FAILURE() << "no exception";
        } catch (const OVException& e) {
            std::string expected = "CStr error (" + std::to_string(code) + ")";
            // The exception carries the general code for a failure; the value passed to the abort
            // function appears only in the details and in the printed text.
            EXPECT_EQ(e.GetCode(), 1);
            EXPECT_STREQ(e.GetCodeString(), "xFailed");
            EXPECT_STREQ(e.GetErrorDetails(), expected.c_str());
            EXPECT_STREQ(e.GetFirstFrame().file, "CStrMgr");
            EXPECT_EQ(e.GetFirstFrame().line, 32);
            EXPECT_STREQ(e.GetFirstFrame().function, "cstr_abort_application");
            EXPECT_EQ(e.GetNestedException(), nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
            continue;
        }
        // Reached only when nothing was thrown. The capture must still be ended, because
        // GoogleTest allows just one stdout capture at a time and the next round starts another.
        testing::internal::GetCapturedStdout();
    }
}

// ---- Threads ------------------------------------------------------------

TEST(CStrThreads, CopiesOfOneStringChangeIndependentlyInManyThreads) {
    const CStr master("the master text that every thread copies");
    const int kThreads = 8;
    const int kRounds = 20000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&master, &failures, t] {
            for (int i = 0; i < kRounds; ++i) {
                CStr copy(master);
                if (!copy.EqualsCStr(master)) ++failures;
                // Detaches copy from master before SetAt writes its first byte. t stays below 10,
                // so exactly one digit is added, which the length check below relies on.
                copy.AppendInt(t);
                copy.SetAt(0, 'T');
                CStr again = copy;
                // again still shares its block with copy, so Truncate must detach it first.
                // Otherwise copy would shrink too and fail the length check.
                again.Truncate(3);
                if (!again.Equals("The")) ++failures;
                if (copy.Len() != master.Len() + 1) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_STREQ(master, "the master text that every thread copies");
    // Valid only after the joins: each of the 160000 copies must have given back its reference,
    // leaving master as the sole holder.
    EXPECT_EQ(RefCount(master), 1);
}

TEST(CStrThreads, BlocksHandedBetweenThreadsAreFreedOnce) {
    // Producer threads make strings, consumers release the last copies; the
    // blocks move between threads and free lists without loss.
    const int kPairs = 4;
    const int kItems = 5000;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int p = 0; p < kPairs; ++p) {
        // Sized up front and never resized, so producer and consumer can use different elements at
        // once. Both objects live on the heap because the threads outlast this loop round.
        auto* slots = new std::vector<CStr>(kItems);
        auto* ready = new std::atomic<int>(0);
        threads.emplace_back([slots, ready] {
            for (int i = 0; i < kItems; ++i) {
                CStr s;
                s.Format("item %d of the producer", i);
                (*slots)[i] = s;  // shared: producer's copy dies here
                // Publishes slot i to the consumer's acquire load. After the last round this must
                // be the producer's final use of slots and ready, as the consumer then deletes
                // them. s dies only after the store, so both threads may release the same block at
                // the same time.
                ready->store(i + 1, std::memory_order_release);
            }
        });
        threads.emplace_back([slots, ready, &bad] {
            for (int i = 0; i < kItems; ++i) {
                while (ready->load(std::memory_order_acquire) <= i) std::this_thread::yield();
                CStr mine = (*slots)[i];
                CStr expected = CStr::FromFormat("item %d of the producer", i);
                if (!mine.EqualsCStr(expected)) ++bad;
                // The slot still holds the same block, so the append must copy.
                mine += " consumed";
                (*slots)[i].SetToSharedEmpty();
            }
            delete slots;
            delete ready;
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(CStrThreads, TrimWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&stop, t] {
            CStr keep("kept");
            while (!stop.load()) {
                std::vector<CStr> v;
                // Since t is 0 to 3, all workers ask for the same capacities, such as 8 to 11
                // becoming 11, and so compete for the same free lists. Each round returns its 64
                // blocks when v dies, while the main thread trims.
                for (int i = 0; i < 64; ++i) v.emplace_back(i * 8 + t);
            }
            EXPECT_STREQ(keep, "kept");
        });
    }
    for (int i = 0; i < 200; ++i) CStrMgr::TrimFreeLists(i % 3);
    // Must precede the joins, since the workers loop until they see it.
    stop = true;
    for (std::thread& th : workers) th.join();
}

}  // namespace
