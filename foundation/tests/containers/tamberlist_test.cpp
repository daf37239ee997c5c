/*
 * Tests the intrusive doubly linked list: adding, removal, plain and safe walks, sorting, swapping
 * and sharing between threads. GetFirst, GetLast and their safe forms take the list lock, which is
 * held until the walk returns null or EndIteration is called. The lock is recursive, so the owning
 * thread cannot detect one it forgot, and LockableFromOtherThread tries it from a helper.
 * KeysChecked follows the raw links in both directions to verify the structure after a change.
 * Node's static counters show whether items were deleted, and the fixture empties its list before
 * it expects none alive.
 */
#include "foundation/containers/TamberList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

// A record that can be in one link-0 list and one link-1 list at once.
struct Node : TamberListLinks<Node, 2> {
    // tag records the insertion position in the sort test, where it tells nodes with equal keys
    // apart.
    explicit Node(int k = 0, int t = 0) : key(k), tag(t) { ++alive; }
    // Virtual because the list deletes through a Node pointer, which may refer to a derived
    // record.
    virtual ~Node() {
        --alive;
        ++destroyed;
    }
    int key;
    int tag;
    static inline std::atomic<int> alive{0};
    // Grows for the whole run and is not reset, so tests compare differences, whereas alive has to
    // return to zero.
    static inline std::atomic<int> destroyed{0};
};

using SharedList = TamberList<Node, TFastMutex, 0>;
using SideList = TamberList<Node, TFastMutex, 1>;

// Compares instead of subtracting, since a difference of two ints can overflow and give the wrong
// sign.
int ByKey(Node* a, Node* b) { return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0); }
// QSort passes pointers to Node pointers, so one more dereference is needed before the same
// comparison applies.
int ByKeyPtr(Node** a, Node** b) { return ByKey(*a, *b); }

// Walks the list directly through its links both ways and checks that the
// two walks, the head and tail, and the count agree. Returns the keys.
template <class List, int N>
std::vector<int> KeysChecked(List& list) {
    // The links are read without holding the list lock across the walk, so no other thread may be
    // changing the list during this call.
    std::vector<int> forward;
    Node* last = nullptr;
    Node* head = list.GetHead();
    if (head != nullptr) {
        EXPECT_EQ(head->previous[N], nullptr);
    }
    for (Node* n = head; n != nullptr; n = n->next[N]) {
        EXPECT_EQ(n->previous[N], last) << "broken back link at key " << n->key;
        forward.push_back(n->key);
        last = n;
    }
    // For an empty list last is still null, so this also requires a null tail.
    EXPECT_EQ(list.GetTail(), last);
    std::vector<int> backward;
    // Inserting at the front turns the backward walk into head-to-tail order, so the two vectors
    // can be compared directly. The cost is quadratic, which is acceptable for the 2000 items of
    // the longest list here.
    for (Node* n = list.GetTail(); n != nullptr; n = n->previous[N]) backward.insert(backward.begin(), n->key);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(list.GetCount(), static_cast<int>(forward.size()));
    EXPECT_EQ(list.GetHead() == nullptr, list.GetTail() == nullptr);
    return forward;
}

// These wrappers pair each list type with its link index. A wrong index would make the walk follow
// the links of the other list.
std::vector<int> Keys(SharedList& list) { return KeysChecked<SharedList, 0>(list); }
std::vector<int> ZeroKeys(SharedList& list) { return KeysChecked<SharedList, 0>(list); }
std::vector<int> OneKeys(SideList& list) { return KeysChecked<SideList, 1>(list); }

// True when another thread can take and release the list's lock. A lock
// left held by mistake would hang the test, so the wait is bounded and a
// stuck helper thread ends the process.
template <class List>
bool LockableFromOtherThread(List& list) {
    std::promise<void> done;
    auto future = done.get_future();
    // Locking on the calling thread would succeed even with a walk still open, because the lock is
    // recursive.
    std::thread helper([&] {
        list.Lock();
        list.Unlock();
        done.set_value();
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "list lock still held by the test thread\n");
        // Returning false would destroy a joinable thread and terminate the program anyway, so the
        // function either returns true or ends the process.
        std::_Exit(1);
    }
    helper.join();
    return true;
}

class ListTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Deletes whatever a test left behind, so nodes in the fixture's list must come from new.
        // Tests with nodes on the stack use a list of their own.
        list.RemoveAll(true);
        EXPECT_EQ(Node::alive.load(), 0) << "items leaked or deleted twice";
    }
    void Fill(std::initializer_list<int> keys) {
        // Appends to what is already there and does not clear the list first.
        for (int k : keys) list.AddTail(new Node(k));
    }
    SharedList list;
};

TEST_F(ListTest, AddHeadAndTailOrder) {
    Node* a = new Node(1);
    Node* b = new Node(2);
    Node* c = new Node(3);
    list.AddHead(a);
    list.AddTail(b);
    list.AddHead(c);
    // The steps give {1}, then {1, 2}, then {3, 1, 2}.
    EXPECT_EQ(Keys(list), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(list.GetHead(), c);
    EXPECT_EQ(list.GetTail(), b);
}

TEST_F(ListTest, EmptyIterationsLeaveLockFree) {
    // A loop over an empty list never runs its body, so nobody would call EndIteration; GetFirst
    // itself must release the lock before returning null.
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_TRUE(LockableFromOtherThread(list));
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_TRUE(LockableFromOtherThread(list));
    // A marker address that is never dereferenced. It shows that the safe forms set the cursor to
    // null even when the list is empty.
    Node* cursor = reinterpret_cast<Node*>(0x1);
    EXPECT_EQ(list.GetFirstSafe(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    cursor = reinterpret_cast<Node*>(0x1);
    EXPECT_EQ(list.GetLastSafe(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_TRUE(LockableFromOtherThread(list));
}

TEST_F(ListTest, CompleteWalksReleaseTheLock) {
    Fill({1, 2, 3});
    std::vector<int> seen;
    // The GetNext call that returns null also releases the lock, so a completed walk needs no
    // EndIteration.
    for (Node* n = list.GetFirst(); n != nullptr; n = list.GetNext(n)) seen.push_back(n->key);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(LockableFromOtherThread(list));

    seen.clear();
    for (Node* n = list.GetLast(); n != nullptr; n = list.GetPrev(n)) seen.push_back(n->key);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(LockableFromOtherThread(list));
}

TEST_F(ListTest, WalkLeftEarlyBlocksOtherThreadsUntilEnded) {
    Fill({1, 2, 3});
    // Takes the lock and keeps it after returning, which is what blocks the adder below.
    Node* n = list.GetFirst();
    n = list.GetNext(n);
    ASSERT_EQ(n->key, 2);

    std::atomic<bool> added{false};
    std::thread adder([&] {
        list.AddTail(new Node(4));
        added = true;
    });
    // The adder must still be waiting while the walk is open; a short wait
    // can only miss a fault, never report one that is not there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(added.load());
    // The walking thread itself may still change the list (recursive lock).
    list.AddTail(new Node(5));
    // Must come before the join: the adder is waiting for this lock, so joining first would
    // deadlock.
    list.EndIteration();
    adder.join();
    EXPECT_TRUE(added.load());
    EXPECT_EQ(list.GetCount(), 5);
    EXPECT_TRUE(LockableFromOtherThread(list));
}

TEST_F(ListTest, SafeWalksRemoveAndDeleteEveryItem) {
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        Fill({1, 2, 3, 4});
        Node* cursor = nullptr;
        std::vector<int> seen;
        // The safe forms store the position to continue from in cursor before the caller handles
        // n.
        Node* n = forward ? list.GetFirstSafe(&cursor) : list.GetLastSafe(&cursor);
        while (n != nullptr) {
            seen.push_back(n->key);
            list.Remove(n);
            // Allowed because the next step uses only the cursor. GetNext(n) would read the links
            // of a deleted node.
            delete n;
            n = forward ? list.GetNextSafe(&cursor) : list.GetPrevSafe(&cursor);
        }
        EXPECT_EQ(seen, forward ? (std::vector<int>{1, 2, 3, 4}) : (std::vector<int>{4, 3, 2, 1}));
        EXPECT_EQ(list.GetCount(), 0);
        EXPECT_EQ(list.GetHead(), nullptr);
        EXPECT_EQ(list.GetTail(), nullptr);
        EXPECT_EQ(Node::alive.load(), 0);
        EXPECT_TRUE(LockableFromOtherThread(list));
    }
}

TEST_F(ListTest, GetAtInAndOutOfRange) {
    Fill({10});
    EXPECT_EQ(list.GetAt(0)->key, 10);
    EXPECT_TRUE(LockableFromOtherThread(list));
    Fill({11, 12});
    struct Case {
        int index;
        int key;  // -1: null expected
    };
    // Index 3 equals the count and is the first one past the end. Keys here are positive, so -1
    // can stand for a null result.
    const Case kCases[] = {{-1, -1}, {0, 10}, {1, 11}, {2, 12}, {3, -1}, {100, -1}};
    for (const Case& c : kCases) {
        Node* n = list.GetAt(c.index);
        if (c.key < 0)
            EXPECT_EQ(n, nullptr) << "index " << c.index;
        else
            EXPECT_EQ(n ? n->key : -1, c.key) << "index " << c.index;
        // Checked for each case because a found item and an index out of range leave GetAt by
        // different outcomes, and both must release the lock.
        EXPECT_TRUE(LockableFromOtherThread(list));
    }
}

TEST_F(ListTest, RemoveHeadAndTail) {
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.RemoveTail(), nullptr);
    EXPECT_EQ(list.GetCount(), 0);

    for (bool head : {true, false}) {
        Node* only = new Node(7);
        list.AddTail(only);
        // Taking out the only item has to clear head and tail together, whichever end it is
        // removed from. The removed node then belongs to the caller.
        EXPECT_EQ(head ? list.RemoveHead() : list.RemoveTail(), only);
        EXPECT_EQ(list.GetHead(), nullptr);
        EXPECT_EQ(list.GetTail(), nullptr);
        EXPECT_EQ(list.GetCount(), 0);
        delete only;
    }

    Fill({1, 2, 3});
    Node* h = list.RemoveHead();
    Node* t = list.RemoveTail();
    EXPECT_EQ(h->key, 1);
    EXPECT_EQ(t->key, 3);
    EXPECT_EQ(Keys(list), (std::vector<int>{2}));
    delete h;
    delete t;
    EXPECT_TRUE(LockableFromOtherThread(list));
}

TEST_F(ListTest, RemoveAllWithoutDeletionKeepsItemsAndLinks) {
    Node a(1), b(2), c(3);
    {
        // A separate list is needed because these nodes are on the stack and the fixture would
        // delete them.
        SharedList local;
        local.AddTail(&a);
        local.AddTail(&b);
        local.AddTail(&c);
        local.RemoveAll(false);
        EXPECT_EQ(local.GetCount(), 0);
        EXPECT_EQ(local.GetHead(), nullptr);
        EXPECT_EQ(local.GetTail(), nullptr);
        // RemoveAll(false) forgets the items without touching them, so their old links remain and
        // say nothing about membership.
        EXPECT_EQ(a.next[0], &b);
        EXPECT_EQ(b.previous[0], &a);
        EXPECT_EQ(b.next[0], &c);
        EXPECT_EQ(c.previous[0], &b);

        // Destroying a list that still has items leaves them alone.
        local.AddTail(&a);
        local.AddTail(&c);
    }
    EXPECT_EQ(Node::alive.load(), 3);
    // AddTail had to overwrite the stale links: a pointed to b after RemoveAll and now points to
    // c.
    EXPECT_EQ(a.next[0], &c);
}

TEST_F(ListTest, RemoveAllDeletesEachItemOnce) {
    Fill({1, 2, 3, 4, 5});
    // The counter includes nodes destroyed by earlier tests, so only the difference of 5 is
    // meaningful.
    const int before = Node::destroyed.load();
    list.RemoveAll(true);
    EXPECT_EQ(Node::destroyed.load() - before, 5);
    EXPECT_EQ(Node::alive.load(), 0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    EXPECT_TRUE(LockableFromOtherThread(list));
}

// A derived record deleted through the list must run its own destructor.
struct BigNode : Node {
    BigNode() : payload(new int[64]) {}
    // Frees payload, which ~Node knows nothing about. alive is counted in Node, so that count
    // cannot show whether this destructor ran.
    ~BigNode() override { delete[] payload; }
    int* payload;
};

TEST_F(ListTest, RemoveAllDeletesThroughVirtualDestructor) {
    list.AddTail(new BigNode);
    list.AddTail(new Node(2));
    list.RemoveAll(true);  // a leak of payload shows under the address sanitizer
    EXPECT_EQ(Node::alive.load(), 0);
}

TEST_F(ListTest, BubbleSortOrdersAndIsStable) {
    struct Case {
        const char* name;
        std::vector<int> keys;
    };
    const Case kCases[] = {
        {"empty", {}},          {"one", {5}},
        {"three", {3, 1, 2}},   {"sorted", {1, 2, 3, 4}},
        {"reversed", {5, 4, 3, 2, 1}}, {"duplicates", {2, 1, 2, 1, 2, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The tag is the position in the input, which the stability check below relies on.
        for (size_t i = 0; i < c.keys.size(); ++i) list.AddTail(new Node(c.keys[i], static_cast<int>(i)));
        list.Sort(ByKey);
        std::vector<int> expected = c.keys;
        std::stable_sort(expected.begin(), expected.end());
        EXPECT_EQ(Keys(list), expected);
        // Equal keys keep their order of insertion (tag).
        for (Node* n = list.GetFirst(); n != nullptr; n = list.GetNext(n))
            if (n->next[0] != nullptr && n->next[0]->key == n->key) {
                // For {2, 1, 2, 1, 2, 0} the sorted tags are 5, then 1, 3, then 0, 2, 4: they rise
                // within each group of equal keys.
                EXPECT_LT(n->tag, n->next[0]->tag);
            }
        EXPECT_TRUE(LockableFromOtherThread(list));
        // Empties the list so that the next case starts from nothing.
        list.RemoveAll(true);
    }
}

TEST_F(ListTest, QSortOrdersLongList) {
    // The constant seed gives the same sequence on each run.
    std::mt19937 random(7);
    std::vector<int> keys;
    // 2000 items share at most 500 keys, so duplicates are certain. Only keys are compared
    // afterwards, so QSort is not required to keep equal items in order.
    for (int i = 0; i < 2000; ++i) keys.push_back(static_cast<int>(random() % 500));
    for (int k : keys) list.AddTail(new Node(k));
    list.QSort(ByKeyPtr);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(Keys(list), keys);
    EXPECT_TRUE(LockableFromOtherThread(list));

    SharedList empty;
    // With no items there is nothing to sort, yet the lock must still be free afterwards.
    empty.QSort(ByKeyPtr);
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_TRUE(LockableFromOtherThread(empty));
}

TEST_F(ListTest, SwapItemsKeepsBothDirectionsConsistent) {
    struct Case {
        const char* name;
        int a, b;  // positions in [0..4]
        std::vector<int> expected;
    };
    // Neighbours need care because each node is the other's link target: simply exchanging links
    // would make a node point to itself. Both argument orders are covered, as are swaps that
    // replace the head, the tail or both.
    const Case kCases[] = {
        {"neighbours", 1, 2, {0, 2, 1, 3, 4}},
        {"neighbours reversed", 2, 1, {0, 2, 1, 3, 4}},
        {"head and second", 0, 1, {1, 0, 2, 3, 4}},
        {"last two", 4, 3, {0, 1, 2, 4, 3}},
        {"far apart", 1, 3, {0, 3, 2, 1, 4}},
        {"head and tail", 0, 4, {4, 1, 2, 3, 0}},
        {"tail and middle", 4, 2, {0, 1, 4, 3, 2}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fill({0, 1, 2, 3, 4});
        // Keys equal starting positions, so an expected {0, 3, 2, 1, 4} reads directly as
        // positions 1 and 3 exchanged.
        Node* a = list.GetAt(c.a);
        Node* b = list.GetAt(c.b);
        Node* returned = list.SwapItems(a, b);
        // Either node is accepted, so this test does not settle which of the two SwapItems
        // returns.
        EXPECT_TRUE(returned == a || returned == b);
        EXPECT_EQ(Keys(list), c.expected);
        EXPECT_EQ(list.GetHead()->key, c.expected.front());
        EXPECT_EQ(list.GetTail()->key, c.expected.back());
        EXPECT_TRUE(LockableFromOtherThread(list));
        list.RemoveAll(true);
    }
}

TEST(ListLinks, RecordInTwoListsAtOnce) {
    Node a(1), b(2), c(3);
    // Declared after the nodes, so both lists are destroyed first, while the nodes still linked in
    // them exist.
    SharedList zero;
    SideList one;
    zero.AddTail(&a);
    zero.AddTail(&b);
    zero.AddTail(&c);
    one.AddTail(&c);
    one.AddTail(&b);
    one.AddTail(&a);

    // May change only the link-0 pointers. b stays in the second list, which must still read 3, 2,
    // 1.
    zero.Remove(&b);
    EXPECT_EQ(ZeroKeys(zero), (std::vector<int>{1, 3}));
    EXPECT_EQ(OneKeys(one), (std::vector<int>{3, 2, 1}));
    one.Remove(&a);
    EXPECT_EQ(ZeroKeys(zero), (std::vector<int>{1, 3}));
    EXPECT_EQ(OneKeys(one), (std::vector<int>{3, 2}));
}

TEST(ListNullMutex, IterationNeedsNoEnd) {
    TamberList<Node, TNullMutex, 0> list;
    Node a(1), b(2);
    list.AddTail(&a);
    list.AddTail(&b);
    EXPECT_EQ(list.GetFirst(), &a);  // left early: nothing to release
    EXPECT_EQ(list.GetAt(1), &b);
    // Passes false because the nodes are on the stack.
    list.RemoveAll(false);
}

// Several threads add, remove and walk one shared list. Walks check that
// the list they see is consistent (the lock is held for the whole walk) and
// leave early half of the time. Run under the thread sanitizer.
TEST(ListThreads, SharedListUnderConcurrentUse) {
    SharedList list;
    constexpr int kWriters = 4;
    constexpr int kReaders = 3;
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::vector<Node*> mine;
            for (int r = 0; r < kRounds; ++r) {
                // Keys are unique and not negative: writer 2 in round 5 uses 200005.
                Node* n = new Node(w * 100000 + r);
                if (r % 2) list.AddTail(n); else list.AddHead(n);
                mine.push_back(n);
                if (r % 3 == 0) {
                    // A writer removes only its own nodes. Remove waits for the lock, so no reader
                    // is inside a walk at that moment, and once the node is unlinked no later walk
                    // can reach it. That is what makes the delete below valid.
                    list.Remove(mine.front());
                    delete mine.front();
                    mine.erase(mine.begin());
                }
            }
            for (Node* n : mine) {
                list.Remove(n);
                delete n;
            }
        });
    }
    for (int rd = 0; rd < kReaders; ++rd) {
        threads.emplace_back([&, rd] {
            for (int r = 0; r < kRounds; ++r) {
                int seen = 0;
                Node* prev = nullptr;
                // Readers with neighbouring numbers differ in the same round, so early exits and
                // complete walks overlap.
                const bool leaveEarly = (r + rd) % 2 == 0;
                for (Node* n = list.GetFirst(); n != nullptr; n = list.GetNext(n)) {
                    if (n->previous[0] != prev) failed = true;
                    prev = n;
                    ++seen;
                    // A list with fewer than three items ends the walk normally, and GetNext then
                    // releases the lock instead of EndIteration.
                    if (leaveEarly && seen == 3) {
                        list.EndIteration();
                        break;
                    }
                    // At the last node the number seen must match the count. GetCount is called
                    // while this thread holds the lock, so no writer can change it in between.
                    if (n->next[0] == nullptr && seen != list.GetCount()) failed = true;
                }
                Node* cursor = nullptr;
                for (Node* n = list.GetLastSafe(&cursor); n != nullptr; n = list.GetPrevSafe(&cursor)) {
                    // Writers use no negative keys, so one here means the walk reached something
                    // that is not a writer's live node.
                    if (n->key < 0) failed = true;
                }
                (void)list.GetAt(r % 7);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // Each writer removed and deleted all of its own nodes before finishing, so nothing may remain
    // after the joins.
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(Node::alive.load(), 0);
    EXPECT_TRUE(LockableFromOtherThread(list));
}

}  // namespace
