/*
 * Pins down the growth, removal, ownership, sorting and locking of the array templates, and the
 * searching, joining and copying of TamberStringArray. TamberBasicArray holds plain values and
 * answers a bad index with a default given at construction. TamberArray holds pointers and,
 * depending on its first constructor argument, deletes the objects or hands them back. Item counts
 * its live instances, so the fixture can tell whether each object was deleted exactly once.
 * TNullMutex serves where one thread at a time touches the array; the test with several threads
 * uses TFastMutex.
 */
#include "foundation/containers/TamberArray.h"
#include "foundation/strings/TamberStringArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Record {
    int a;
    int b;
};

// The destructor is virtual because the array deletes through an Item pointer, also when the
// object is a DerivedItem. The counter is atomic for the test that creates and deletes items on
// several threads.
struct Item {
    explicit Item(int k = 0) : key(k) { ++alive; }
    virtual ~Item() { --alive; }
    int key;
    static inline std::atomic<int> alive{0};
};

struct DerivedItem : Item {
    DerivedItem() : buffer(new char[32]) {}
    ~DerivedItem() override { delete[] buffer; }
    char* buffer;
};

class ArrayTest : public ::testing::Test {
protected:
    // Runs after the arrays in the test body are destroyed, so it covers what their destructors
    // delete as well.
    void TearDown() override { EXPECT_EQ(Item::alive.load(), 0) << "items leaked or deleted twice"; }
};

TEST(BasicArray, GrowthFollowsThePercentage) {
    // Capacity 50 with 25 percent: the 51st Add grows to 62, then 77, 96, 120.
    TamberBasicArray<int64, TNullMutex> array(-1, 50, 25);
    std::vector<int> capacities;
    int last = array.GetCapacity();
    EXPECT_EQ(last, 50);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(array.Add(i * 3), i);
        if (array.GetCapacity() != last) {
            last = array.GetCapacity();
            capacities.push_back(last);
            EXPECT_EQ(array.GetCount(), i + 1);
        }
    }
    EXPECT_EQ(capacities, (std::vector<int>{62, 77, 96, 120}));
    for (int i = 0; i < 120; ++i) EXPECT_EQ(array.GetAt(i), i * 3);

    struct Case {
        int initialCapacity;
        int growthPercent;
        int adds;
        int capacity;
    };
    // The new capacity is the larger of (100 + percent) * capacity / 100, rounded down, and index
    // + 1. The second part matters for small arrays: from capacity 1 the percentage gives 1 again,
    // and the array would never grow.
    const Case kCases[] = {
        {0, 25, 1, 1},     // capacity 0: the first Add makes one slot
        {0, 25, 2, 2},     // 125 * 1 / 100 = 1, at least index + 1
        {4, 25, 5, 5},     // 125 * 4 / 100 = 5
        {4, 100, 5, 8},    // doubling
        {10, 0, 11, 11},   // no growth: exactly one more slot
        {3, 50, 4, 4},     // 150 * 3 / 100 = 4
    };
    for (const Case& c : kCases) {
        TamberBasicArray<int, TNullMutex> small(0, c.initialCapacity, c.growthPercent);
        for (int i = 0; i < c.adds; ++i) small.Add(i + 1);
        EXPECT_EQ(small.GetCapacity(), c.capacity)
            << "capacity " << c.initialCapacity << " growth " << c.growthPercent << " adds " << c.adds;
        EXPECT_EQ(small.GetCount(), c.adds);
    }
}

TEST(BasicArray, SetAtPastTheEndFillsWithZero) {
    TamberBasicArray<int, TNullMutex> array(-7, 4, 25);
    // Percentage growth would give 125 * 4 / 100 = 5, but index 10 needs 11 slots, so the capacity
    // jumps to 11. Skipped slots hold the zero value, not the default -7, which stands for an
    // index outside the array.
    array.SetAt(10, 42);
    EXPECT_EQ(array.GetCapacity(), 11);
    EXPECT_EQ(array.GetCount(), 11);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(array.GetAt(i), 0) << "slot " << i;
    EXPECT_EQ(array.GetAt(10), 42);

    array.SetAt(-1, 5);
    EXPECT_EQ(array.GetCount(), 11);
    EXPECT_EQ(array.GetCapacity(), 11);
}

TEST(BasicArray, DefaultValueOutsideTheArray) {
    const Record def{7, 8};
    TamberBasicArray<Record, TNullMutex> array(def, 2, 25);
    array.Add(Record{1, 2});
    // With one element in two slots, index 1 lies within the capacity but past the count, and
    // still yields the default. The valid range ends at the count, for GetAt and RemoveAt alike.
    for (int index : {-1, 1, 2, 1000}) {
        Record r = array.GetAt(index);
        EXPECT_EQ(r.a, 7) << "index " << index;
        EXPECT_EQ(r.b, 8) << "index " << index;
        Record removed = array.RemoveAt(index);
        EXPECT_EQ(removed.a, 7) << "index " << index;
        EXPECT_EQ(array.GetCount(), 1);
    }
    EXPECT_EQ(array.GetAt(0).a, 1);

    TamberBasicArray<const char*, TNullMutex> pointers(nullptr, 0, 25);
    EXPECT_EQ(pointers.GetAt(0), nullptr);
    EXPECT_EQ(pointers.GetAt(-1), nullptr);
}

TEST(BasicArray, RemoveAtClosesTheGap) {
    TamberBasicArray<int, TNullMutex> array(-1, 8, 25);
    for (int v : {10, 20, 30, 40}) array.Add(v);
    EXPECT_EQ(array.RemoveAt(1), 20);
    EXPECT_EQ(array.GetCount(), 3);
    EXPECT_EQ(array.GetAt(0), 10);
    EXPECT_EQ(array.GetAt(1), 30);
    EXPECT_EQ(array.GetAt(2), 40);
    EXPECT_EQ(array.RemoveAt(2), 40);  // the last index
    EXPECT_EQ(array.GetCount(), 2);
    EXPECT_EQ(array.RemoveAt(2), -1);  // == count
    EXPECT_EQ(array.GetCount(), 2);
    // The freed slots hold the zero value again: a SetAt past the end shows them.
    array.SetAt(3, 99);
    // Slot 2 held 40 before that was removed. Index 3 raises the count to 4, which brings slot 2
    // back into view, and it must not show the old value.
    EXPECT_EQ(array.GetAt(2), 0);

    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.GetCapacity(), 8);
    // The capacity of 8 is kept, so this needs no growth; slots that held 10, 30 and 99 have to
    // read as 0 again.
    array.SetAt(5, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(array.GetAt(i), 0);
}

TEST_F(ArrayTest, OwningArrayDeletesWhatLeavesIt) {
    {
        TamberArray<Item, TNullMutex> array(true, 2, 25);
        for (int i = 0; i < 5; ++i) array.Add(new Item(i));
        array.Add(new DerivedItem);  // deleted through its virtual destructor
        EXPECT_EQ(Item::alive.load(), 6);
        // An owning array returns null here because the object is already deleted; a pointer to it
        // would dangle.
        EXPECT_EQ(array.RemoveAt(0), nullptr);
        EXPECT_EQ(Item::alive.load(), 5);
        EXPECT_EQ(array.GetAt(0)->key, 1);
        EXPECT_EQ(array.RemoveAt(99), nullptr);
        array.RemoveAll(false);  // still deletes: the array owns them
        EXPECT_EQ(Item::alive.load(), 0);
        EXPECT_EQ(array.GetCount(), 0);
        array.Add(new Item(1));
        array.Add(nullptr);  // null slots are skipped
        array.Add(new Item(2));
    }
    // Destruction deleted the rest.
}

TEST_F(ArrayTest, NonOwningArrayHandsObjectsBack) {
    TamberArray<Item, TNullMutex> array(false, 4, 25);
    Item* a = new Item(1);
    Item* b = new Item(2);
    array.Add(a);
    array.Add(b);
    EXPECT_EQ(array.RemoveAt(0), a);
    delete a;
    // Only forgets the pointers: b stays alive and is added again below. Passing true has the
    // array delete the objects even though it does not own them.
    array.RemoveAll(false);
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(Item::alive.load(), 1);
    array.Add(b);
    array.RemoveAll(true);
    EXPECT_EQ(Item::alive.load(), 0);
    EXPECT_EQ(array.GetCount(), 0);

    // Dropping a non-owning array leaves its objects alive.
    Item c(3);
    {
        // c lives on the stack, so a delete by this array's destructor would be an invalid free.
        TamberArray<Item, TNullMutex> other(false, 1, 25);
        other.Add(&c);
    }
    EXPECT_EQ(c.key, 3);
}

struct SortCounter {
    int calls = 0;
};

int CompareKeys(Item* a, Item* b, void* context) {
    ++static_cast<SortCounter*>(context)->calls;
    return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
}

TEST_F(ArrayTest, SortChecksOrderFirstThenSorts) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        int maxCalls;  // -1: no limit
    };
    // Sort first compares neighbours and stops if no pair is out of order: 5 ordered keys cost 5 -
    // 1 = 4 calls. Equal neighbours, such as 2 and 2, count as ordered.
    const Case kCases[] = {
        {"empty", {}, 0},
        {"one", {4}, 0},
        {"in order", {1, 2, 2, 5, 9}, 4},  // count - 1 compares and no more
        {"three", {3, 1, 2}, -1},
        {"reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1}, -1},
        {"duplicates", {2, 1, 2, 1, 2, 1, 0, 0}, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TamberArray<Item, TNullMutex> array(true, 0, 25);
        for (int k : c.keys) array.Add(new Item(k));
        SortCounter counter;
        array.Sort(CompareKeys, &counter);
        if (c.maxCalls >= 0) {
            EXPECT_EQ(counter.calls, c.maxCalls);
        }
        std::vector<int> expected = c.keys;
        std::sort(expected.begin(), expected.end());
        std::vector<int> got;
        for (int i = 0; i < array.GetCount(); ++i) got.push_back(array.GetAt(i)->key);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(ArrayTest, SortOfManyEqualKeysKeepsItsStack) {
    // Two alternating values out of order: Lomuto puts every item equal to
    // the pivot on one side, so a sort that recursed into both sides went
    // about n / 2 calls deep. Run on a thread with a small stack (as worker
    // threads have) where that depth overflows.
    struct Job {
        TamberArray<Item, TNullMutex>* array;
    };
    TamberArray<Item, TNullMutex> array(true, 0, 25);
    const int n = 20000;
    // Starts with 1, 0, so the first pair is already out of order and the check for sorted input
    // cannot end the call early.
    for (int i = 0; i < n; ++i) array.Add(new Item(i % 2 ? 0 : 1));
    Job job{&array};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Recursion n / 2 = 10000 deep would leave 262144 / 10000, about 26 bytes, for each call, far
    // too little for a frame.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      SortCounter counter;
                      static_cast<Job*>(p)->array->Sort(CompareKeys, &counter);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    for (int i = 1; i < n; ++i) ASSERT_LE(array.GetAt(i - 1)->key, array.GetAt(i)->key) << i;
}

TEST_F(ArrayTest, RandomSortsAgreeWithStdSort) {
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        TamberArray<Item, TNullMutex> array(true, 1, 25);
        std::vector<int> keys;
        const int n = static_cast<int>(random() % 300);
        // Keys drawn from only 50 values make duplicates common in the longer rounds. Only keys
        // are compared afterwards, so the order among equal items is left open.
        for (int i = 0; i < n; ++i) keys.push_back(static_cast<int>(random() % 50));
        for (int k : keys) array.Add(new Item(k));
        SortCounter counter;
        array.Sort(CompareKeys, &counter);
        std::sort(keys.begin(), keys.end());
        for (int i = 0; i < n; ++i) ASSERT_EQ(array.GetAt(i)->key, keys[i]) << "round " << round;
    }
}

TEST_F(ArrayTest, SharedArrayFromSeveralThreads) {
    TamberArray<Item, TFastMutex> array(true, 4, 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                array.Add(new Item(t * 1000 + i));
                // Each thread removes only after an Add of its own, so the array is never empty at
                // this point and each removal deletes an item. With i = 0, 5, ... 495 that makes
                // 100 removals per thread and leaves 500 - 100 = 400.
                if (i % 5 == 0) array.RemoveAt(0);
                (void)array.GetAt(i % 10);
                (void)array.GetCount();
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            SortCounter counter;
            // The comparison reads the items themselves, so no other thread may delete one while
            // the sort is under way; the array's mutex has to cover the whole sort.
            array.Sort(CompareKeys, &counter);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(array.GetCount(), 4 * 400);
    EXPECT_EQ(Item::alive.load(), 4 * 400);
    // The destructor deletes each remaining item exactly once (TearDown).
}

TEST(StringArray, FindIsCaseSensitiveAndExact) {
    TamberStringArray array(50, 25);
    EXPECT_EQ(array.Add("a"), 0);
    EXPECT_EQ(array.Add(CStr("B")), 1);
    array.Add("ab");
    struct Case {
        const char* text;
        int index;
    };
    const Case kCases[] = {{"B", 1}, {"b", -1}, {"a", 0}, {"ab", 2}, {"", -1}, {"abc", -1}, {nullptr, -1}};
    for (const Case& c : kCases) {
        EXPECT_EQ(array.Find(c.text), c.index) << (c.text ? c.text : "(null)");
        EXPECT_EQ(array.Contains(c.text), c.index >= 0);
    }
    array.Add("");
    EXPECT_EQ(array.Find(""), 3);

    // A string with a 0 byte inside is not equal to its prefix.
    CStr binary;
    // The length of 3 is passed explicitly because the text holds a 0 byte. A comparison that
    // stopped at that byte would take the string for a plain x.
    binary.AppendBytes("x\0y", 3);
    TamberStringArray other(1, 25);
    other.Add(binary);
    EXPECT_EQ(other.Find("x"), -1);
}

TEST(StringArray, Join) {
    struct Case {
        std::vector<const char*> items;
        const char* separator;
        const char* expected;
    };
    const Case kCases[] = {
        {{"a", "b", "c"}, ", ", "a, b, c"},
        {{}, ", ", ""},
        {{"only"}, ", ", "only"},
        {{"a", "", "c"}, "/", "a//c"},
        {{"x", "y"}, "", "xy"},
    };
    for (const Case& c : kCases) {
        TamberStringArray array(50, 25);
        for (const char* s : c.items) array.Add(s);
        CStr joined = array.Join(c.separator);
        EXPECT_STREQ(static_cast<const char*>(joined), c.expected);
        EXPECT_EQ(joined.Len(), static_cast<int>(std::strlen(c.expected)));
    }
}

TEST(StringArray, CopyIsSizedExactlyAndIndependent) {
    auto source = std::make_unique<TamberStringArray>(50, 25);
    source->Add("one");
    source->Add("two");
    source->Add("three");
    TamberStringArray copy(*source);
    EXPECT_EQ(copy.GetCapacity(), 3);
    EXPECT_EQ(copy.GetCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(copy.GetAt(i), source->GetAt(i)) << "each copy is its own heap string";
        // The copy shares the text block until one side changes.
        EXPECT_EQ(copy.GetAt(i)->GetData(), source->GetAt(i)->GetData());
    }
    // With the source gone, the strings read below must be kept alive by the copy alone.
    source.reset();
    EXPECT_STREQ(static_cast<const char*>(*copy.GetAt(0)), "one");
    EXPECT_STREQ(static_cast<const char*>(*copy.GetAt(2)), "three");
    // Growth of the copy is 25 percent: 3 -> 4 (125 * 3 / 100 = 3, at least 4).
    copy.Add("four");
    EXPECT_EQ(copy.GetCapacity(), 4);
    copy.Add("five");
    EXPECT_EQ(copy.GetCapacity(), 5);

    TamberStringArray empty(0, 25);
    TamberStringArray emptyCopy(empty);
    EXPECT_EQ(emptyCopy.GetCapacity(), 0);
    EXPECT_EQ(emptyCopy.GetCount(), 0);
}

TEST(StringArray, RemoveAtDeletesAndOutOfRangeIsNull) {
    TamberStringArray array(2, 25);
    array.Add("a");
    array.Add("b");
    EXPECT_EQ(array.RemoveAt(0), nullptr);
    EXPECT_EQ(array.GetCount(), 1);
    EXPECT_STREQ(static_cast<const char*>(*array.GetAt(0)), "b");
    EXPECT_EQ(array.GetAt(1), nullptr);
    EXPECT_EQ(array.GetAt(-1), nullptr);
    // RemoveAt also returned null for the valid index above, so only the count shows whether
    // something was removed.
    EXPECT_EQ(array.RemoveAt(5), nullptr);
    EXPECT_EQ(array.GetCount(), 1);
}

}  // namespace
