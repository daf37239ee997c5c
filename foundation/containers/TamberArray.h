// Growable arrays: TamberBasicArray of plain values and TamberArray of object
// pointers, both with a lock policy as template argument.
//
// Every operation except GetCount takes the array's lock for its own
// duration (recursive with TFastMutex, so operations nest). A loop over
// GetCount and GetAt is not atomic: callers that need a stable view hold
// the array's lock around it. No operation reports an error or throws.
#pragma once

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>

#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

// Array of plain values, stored and copied bitwise: no constructor or
// destructor of T runs in the storage. Unused slots hold the zero value.
template <class T, class Mutex = TNullMutex>
class TamberBasicArray {
    static_assert(std::is_trivially_copyable_v<T>, "values are stored bitwise");

public:
    // Storage of initialCapacity zero-filled slots; count 0. defaultValue is
    // what GetAt and RemoveAt give for an index outside the array.
    TamberBasicArray(T defaultValue, int initialCapacity, int growthPercent)
        : defaultValue_(defaultValue), growthPercent_(growthPercent) {
        if (initialCapacity > 0) {
            items_ = static_cast<T*>(std::calloc(static_cast<size_t>(initialCapacity), sizeof(T)));
            if (items_ != nullptr) capacity_ = initialCapacity;
        }
    }

    // Frees the storage; the values themselves are not touched.
    virtual ~TamberBasicArray() { std::free(items_); }

    TamberBasicArray(const TamberBasicArray&) = delete;
    TamberBasicArray& operator=(const TamberBasicArray&) = delete;

    // Read without the lock: may be out of date at once.
    int GetCount() const { return count_.load(std::memory_order_relaxed); }

    // The number of slots of the storage (it only grows).
    int GetCapacity() const {
        lock_.Lock();
        int capacity = capacity_;
        lock_.Unlock();
        return capacity;
    }

    void Lock() const { lock_.Lock(); }
    void Unlock() const { lock_.Unlock(); }

    // items[index] for 0 <= index < count, else the default value.
    T GetAt(int index) const {
        lock_.Lock();
        T value = (index >= 0 && index < GetCount()) ? items_[index] : defaultValue_;
        lock_.Unlock();
        return value;
    }

    // Stores the value, growing the storage by growthPercent (at least to
    // index + 1 slots). Slots between the old count and index become part of
    // the array with the zero value. A negative index, or storage that cannot
    // be grown, leaves the array unchanged; then false is returned.
    bool SetAt(int index, T value) {
        lock_.Lock();
        bool stored = false;
        if (index >= 0 && (index < capacity_ || Grow(index))) {
            items_[index] = value;
            if (index >= GetCount()) count_.store(index + 1, std::memory_order_relaxed);
            stored = true;
        }
        lock_.Unlock();
        return stored;
    }

    // Appends; returns the new index, or -1 when the storage could not grow.
    int Add(T value) {
        lock_.Lock();
        int index = GetCount();
        if (!SetAt(index, value)) index = -1;
        lock_.Unlock();
        return index;
    }

    // Removes the value at index and closes the gap; outside the array the
    // default value is returned and nothing changes.
    T RemoveAt(int index) {
        lock_.Lock();
        const int count = GetCount();
        if (index < 0 || index >= count) {
            lock_.Unlock();
            return defaultValue_;
        }
        T result = items_[index];
        if (index < count - 1)
            std::memmove(static_cast<void*>(items_ + index), items_ + index + 1,
                         static_cast<size_t>(count - 1 - index) * sizeof(T));
        std::memset(static_cast<void*>(items_ + count - 1), 0, sizeof(T));
        count_.store(count - 1, std::memory_order_relaxed);
        lock_.Unlock();
        return result;
    }

    // Zeroes every slot and sets count to 0; the storage keeps its size.
    virtual void RemoveAll() {
        lock_.Lock();
        if (items_ != nullptr)
            std::memset(static_cast<void*>(items_), 0, static_cast<size_t>(capacity_) * sizeof(T));
        count_.store(0, std::memory_order_relaxed);
        lock_.Unlock();
    }

protected:
    // Called with the lock held and index >= capacity.
    bool Grow(int index) {
        // 64-bit arithmetic: (growth + 100) * capacity overflows 32 bits for
        // arrays of some tens of millions of slots.
        int64 wanted = (static_cast<int64>(growthPercent_) + 100) * capacity_ / 100;
        if (wanted < static_cast<int64>(index) + 1) wanted = static_cast<int64>(index) + 1;
        if (wanted > INT_MAX) wanted = INT_MAX;
        if (wanted <= index) return false;
        if (static_cast<uint64>(wanted) > SIZE_MAX / sizeof(T)) return false;
        void* grown = std::realloc(static_cast<void*>(items_), static_cast<size_t>(wanted) * sizeof(T));
        if (grown == nullptr) return false;
        items_ = static_cast<T*>(grown);
        std::memset(static_cast<void*>(items_ + capacity_), 0,
                    static_cast<size_t>(wanted - capacity_) * sizeof(T));
        capacity_ = static_cast<int>(wanted);
        return true;
    }

    T* items_ = nullptr;
    T defaultValue_;
    int capacity_ = 0;
    // Changed under the lock, read without it by GetCount.
    std::atomic<int32> count_{0};
    int growthPercent_;
    mutable Mutex lock_;
};

// Array of pointers to objects of type T. With ownsItems the array deletes
// an object when it leaves by RemoveAt or RemoveAll and when the array is
// destroyed.
template <class T, class Mutex = TNullMutex>
class TamberArray : public TamberBasicArray<T*, Mutex> {
    using Base = TamberBasicArray<T*, Mutex>;

public:
    TamberArray(bool ownsItems, int initialCapacity, int growthPercent)
        : Base(nullptr, initialCapacity, growthPercent), ownsItems_(ownsItems) {}

    ~TamberArray() override {
        if (ownsItems_) TamberArray::RemoveAll(true);
    }

    using Base::RemoveAll;

    // Deletes every object when deleteItems or the array owns its objects
    // (through T's own, possibly virtual, destructor); then empties the array.
    virtual void RemoveAll(bool deleteItems) {
        this->lock_.Lock();
        if (deleteItems || ownsItems_) {
            for (int i = 0; i < this->GetCount(); ++i) {
                T* item = this->items_[i];
                // Cleared first so that a destructor that reaches back into
                // the array cannot see (and delete) the object again.
                this->items_[i] = nullptr;
                delete item;
            }
        }
        Base::RemoveAll();
        this->lock_.Unlock();
    }

    // An owning array deletes the removed object and returns null; otherwise
    // the caller receives the object and owns it.
    T* RemoveAt(int index) {
        T* item = Base::RemoveAt(index);
        if (item != nullptr && ownsItems_) {
            delete item;
            return nullptr;
        }
        return item;
    }

    bool OwnsItems() const { return ownsItems_; }

    using Compare = int (*)(T* a, T* b, void* context);

    // Randomised quicksort (not stable); context is passed through to
    // compare unchanged. An array already in order costs count - 1 compares
    // and is left as it is. compare is called with the lock held.
    void Sort(Compare compare, void* context) {
        this->lock_.Lock();
        const int count = this->GetCount();
        bool inOrder = true;
        for (int i = 1; i < count; ++i) {
            if (compare(this->items_[i - 1], this->items_[i], context) > 0) {
                inOrder = false;
                break;
            }
        }
        if (!inOrder) QuickSort(0, count - 1, compare, context);
        this->lock_.Unlock();
    }

    // Sorts items[lo..hi]. Recurses into the smaller side and loops over the
    // larger one, so that many equal keys (which all fall to the pivot's
    // left) cannot exhaust the stack.
    void QuickSort(int lo, int hi, Compare compare, void* context) {
        while (lo < hi) {
            const int pivotIndex = lo + static_cast<int>(PivotRandom()() % static_cast<unsigned>(hi - lo));
            const int p = Partition(lo, hi, pivotIndex, compare, context);
            if (p - lo < hi - p) {
                QuickSort(lo, p - 1, compare, context);
                lo = p + 1;
            } else {
                QuickSort(p + 1, hi, compare, context);
                hi = p - 1;
            }
        }
    }

    // Lomuto partition around items[pivotIndex]; items equal to the pivot go
    // to its left. Returns the pivot's final index.
    int Partition(int lo, int hi, int pivotIndex, Compare compare, void* context) {
        T** items = this->items_;
        T* pivot = items[pivotIndex];
        Swap(items[pivotIndex], items[hi]);
        int store = lo;
        for (int i = lo; i < hi; ++i) {
            if (compare(items[i], pivot, context) <= 0) {
                Swap(items[i], items[store]);
                ++store;
            }
        }
        Swap(items[store], items[hi]);
        return store;
    }

private:
    static void Swap(T*& a, T*& b) {
        T* t = a;
        a = b;
        b = t;
    }

    // Per thread, so that sorts on different threads share no state.
    static std::minstd_rand& PivotRandom() {
        static thread_local std::minstd_rand random(0x5eed);
        return random;
    }

protected:
    bool ownsItems_;
};
