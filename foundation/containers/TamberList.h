// TamberList: the intrusive doubly linked list of the system.
//
// The list owns nothing and allocates nothing: each record carries its own
// link pointers, as two arrays indexed by a link number (next[0], next[1],
// previous[0], previous[1]). A list with link number N touches only next[N]
// and previous[N], so one record can sit in a link-0 list and a link-1 list
// at the same time.
//
// The rule every user must keep: an iteration (GetFirst, GetLast,
// GetFirstSafe, GetLastSafe) keeps the list locked until the walk has
// returned null or EndIteration() is called. A walk left early without
// EndIteration() blocks every other thread on the list for ever.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

// Mix-in that gives a record its list links. Pairs is 1 for records that are
// only ever in link-0 lists, 2 for records that can also be in a link-1 list.
// Records may instead declare arrays named next and previous themselves.
template <class T, int Pairs = 1>
struct TamberListLinks {
    T* next[Pairs] = {};
    T* previous[Pairs] = {};
};

template <class T, class Mutex = TNullMutex, int N = 0>
class TamberList {
public:
    TamberList() = default;
    // Items are neither touched nor deleted: owners that own their items call
    // RemoveAll(true) in their own destructor.
    virtual ~TamberList() = default;

    TamberList(const TamberList&) = delete;
    TamberList& operator=(const TamberList&) = delete;

    // The list's own lock, for callers that make several operations one step.
    // With TFastMutex it nests with every other operation of the same thread.
    void Lock() { lock_.Lock(); }
    void Unlock() { lock_.Unlock(); }

    // Read without the lock: may be out of date at once.
    int GetCount() const { return count_.load(std::memory_order_relaxed); }

    // Lock, read, unlock: another thread may remove the item right after.
    T* GetHead() {
        lock_.Lock();
        T* item = head_;
        lock_.Unlock();
        return item;
    }
    T* GetTail() {
        lock_.Lock();
        T* item = tail_;
        lock_.Unlock();
        return item;
    }

    // Plain forward iteration. GetFirst keeps the lock when it returns an
    // item; GetNext releases it when it returns null. The current item must
    // not be removed before GetNext has been called with it.
    T* GetFirst() {
        lock_.Lock();
        T* item = head_;
        if (item == nullptr) lock_.Unlock();
        return item;
    }
    T* GetNext(T* item) {
        T* next = NextOf(item);
        if (next == nullptr) lock_.Unlock();
        return next;
    }

    // Plain backward iteration, the mirror image of GetFirst / GetNext.
    T* GetLast() {
        lock_.Lock();
        T* item = tail_;
        if (item == nullptr) lock_.Unlock();
        return item;
    }
    T* GetPrev(T* item) {
        T* prev = PrevOf(item);
        if (prev == nullptr) lock_.Unlock();
        return prev;
    }

    // Ends an iteration that is left before it has returned null.
    void EndIteration() { lock_.Unlock(); }

    // Safe forward iteration: the successor is read into *cursor before the
    // caller sees the current item, so the caller may remove and delete the
    // current item (and only that one).
    T* GetFirstSafe(T** cursor) {
        lock_.Lock();
        T* item = head_;
        if (item == nullptr) {
            *cursor = nullptr;
            lock_.Unlock();
            return nullptr;
        }
        *cursor = NextOf(item);
        return item;
    }
    T* GetNextSafe(T** cursor) {
        T* item = *cursor;
        if (item == nullptr) {
            lock_.Unlock();
            return nullptr;
        }
        *cursor = NextOf(item);
        return item;
    }

    // Safe backward iteration, the mirror image of the safe forward walk.
    T* GetLastSafe(T** cursor) {
        lock_.Lock();
        T* item = tail_;
        if (item == nullptr) {
            *cursor = nullptr;
            lock_.Unlock();
            return nullptr;
        }
        *cursor = PrevOf(item);
        return item;
    }
    T* GetPrevSafe(T** cursor) {
        T* item = *cursor;
        if (item == nullptr) {
            lock_.Unlock();
            return nullptr;
        }
        *cursor = PrevOf(item);
        return item;
    }

    // The item at a zero-based position (walks from the head), or null when
    // out of range. Leaves the lock free in every case.
    T* GetAt(int index) {
        if (index < 0) return nullptr;
        for (T* item = GetFirst(); item != nullptr; item = GetNext(item)) {
            if (index == 0) {
                EndIteration();
                return item;
            }
            --index;
        }
        return nullptr;
    }

    // The item must not be in another list with the same link number.
    void AddTail(T* item) {
        lock_.Lock();
        count_.fetch_add(1, std::memory_order_relaxed);
        if (tail_ == nullptr) {
            head_ = tail_ = item;
            SetPrev(item, nullptr);
            SetNext(item, nullptr);
        } else {
            SetNext(tail_, item);
            SetPrev(item, tail_);
            SetNext(item, nullptr);
            tail_ = item;
        }
        lock_.Unlock();
    }
    void AddHead(T* item) {
        lock_.Lock();
        count_.fetch_add(1, std::memory_order_relaxed);
        if (head_ == nullptr) {
            head_ = tail_ = item;
            SetPrev(item, nullptr);
            SetNext(item, nullptr);
        } else {
            SetPrev(head_, item);
            SetNext(item, head_);
            SetPrev(item, nullptr);
            head_ = item;
        }
        lock_.Unlock();
    }

    // Unlinks an item of this list (not checked). The item keeps its own
    // link values.
    void Remove(T* item) {
        lock_.Lock();
        count_.fetch_sub(1, std::memory_order_relaxed);
        T* prev = PrevOf(item);
        T* next = NextOf(item);
        if (prev != nullptr) SetNext(prev, next);
        if (next != nullptr) SetPrev(next, prev);
        if (head_ == item) head_ = next;
        if (tail_ == item) tail_ = prev;
        lock_.Unlock();
    }

    // Removes and returns the head (tail), or null when the list is empty.
    T* RemoveHead() {
        lock_.Lock();
        T* item = head_;
        if (item != nullptr) Remove(item);
        lock_.Unlock();
        return item;
    }
    T* RemoveTail() {
        lock_.Lock();
        T* item = tail_;
        if (item != nullptr) Remove(item);
        lock_.Unlock();
        return item;
    }

    // deleteItems true: every item is unlinked and deleted (through its own,
    // possibly virtual, destructor). false: the list forgets its items without
    // touching them or their links.
    void RemoveAll(bool deleteItems) {
        lock_.Lock();
        if (deleteItems) {
            T* cursor = nullptr;
            for (T* item = GetFirstSafe(&cursor); item != nullptr; item = GetNextSafe(&cursor)) {
                Remove(item);
                delete item;
            }
        } else {
            head_ = tail_ = nullptr;
            count_.store(0, std::memory_order_relaxed);
        }
        lock_.Unlock();
    }

    // Stable bubble sort on the links; compare works like strcmp. Runs wholly
    // under the lock and is quadratic: meant for short lists.
    void Sort(int (*compare)(T* a, T* b)) {
        lock_.Lock();
        int passes = 0;
        bool swapped;
        do {
            swapped = false;
            T* item = head_;
            for (int i = 0; i < GetCount() - 1 - passes; ++i) {
                T* next = NextOf(item);
                if (compare(item, next) > 0) {
                    // item moves one place on and meets its new successor.
                    SwapItems(item, next);
                    swapped = true;
                } else {
                    item = next;
                }
            }
            ++passes;
        } while (swapped);
        lock_.Unlock();
    }

    // Exchanges the positions of two items of this list; returns b.
    T* SwapItems(T* a, T* b) {
        lock_.Lock();
        if (NextOf(b) == a) {
            T* t = a;
            a = b;
            b = t;
        }
        if (NextOf(a) == b) {
            T* aPrev = PrevOf(a);
            SetPrev(a, b);
            SetNext(a, NextOf(b));
            SetPrev(b, aPrev);
            SetNext(b, a);
        } else {
            T* aPrev = PrevOf(a);
            T* aNext = NextOf(a);
            SetPrev(a, PrevOf(b));
            SetNext(a, NextOf(b));
            SetPrev(b, aPrev);
            SetNext(b, aNext);
        }
        RepairAround(a);
        RepairAround(b);
        lock_.Unlock();
        return b;
    }

    // Sort through the C library's qsort (not stable); compare receives
    // pointers to two element pointers. The temporary array is the only
    // allocation of the list: when it cannot be had, std::bad_alloc leaves
    // the list unchanged and unlocked.
    void QSort(int (*compare)(T** a, T** b)) {
        lock_.Lock();
        struct Unlocker {
            Mutex& m;
            ~Unlocker() { m.Unlock(); }
        } unlocker{lock_};

        const int total = GetCount();
        std::unique_ptr<T*[]> items(new T*[total > 0 ? total : 1]);
        int filled = 0;
        for (T* item = GetFirst(); item != nullptr; item = GetNext(item)) {
            if (filled == total) {
                EndIteration();
                break;
            }
            items[filled++] = item;
        }

        // qsort's callback takes const void*; the trampoline hands the typed
        // compare its element pointers. Saved and restored so that a compare
        // function may itself sort another list on this thread.
        static thread_local int (*active)(T**, T**) = nullptr;
        auto* const saved = active;
        active = compare;
        std::qsort(items.get(), static_cast<size_t>(filled), sizeof(T*),
                   [](const void* x, const void* y) -> int {
                       return active(static_cast<T**>(const_cast<void*>(x)),
                                     static_cast<T**>(const_cast<void*>(y)));
                   });
        active = saved;

        RemoveAll(false);
        for (int i = 0; i < filled; ++i) AddTail(items[i]);
    }

private:
    static T* NextOf(T* item) { return static_cast<T*>(item->next[N]); }
    static T* PrevOf(T* item) { return static_cast<T*>(item->previous[N]); }
    static void SetNext(T* item, T* value) { item->next[N] = value; }
    static void SetPrev(T* item, T* value) { item->previous[N] = value; }

    // Points the neighbours of a moved item back at it, and makes it the head
    // or tail when it has become an end item.
    void RepairAround(T* item) {
        T* prev = PrevOf(item);
        T* next = NextOf(item);
        if (prev != nullptr)
            SetNext(prev, item);
        else
            head_ = item;
        if (next != nullptr)
            SetPrev(next, item);
        else
            tail_ = item;
    }

    T* head_ = nullptr;
    T* tail_ = nullptr;
    Mutex lock_;
    // Changed under the lock, read without it by GetCount.
    std::atomic<int32> count_{0};
};
