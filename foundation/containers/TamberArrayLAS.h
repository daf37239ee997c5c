// TamberArrayLAS: a pointer array whose objects come from its own embedded
// pool, so a whole table of records can be emptied and refilled without
// freeing anything.
//
// The array does not own its objects in the TamberArray sense: the pool
// does. Objects are never deleted one by one; RemoveAll hands them all back
// to the pool, and the destructor destroys them together with the pool.
#pragma once

#include "foundation/containers/TamberArray.h"
#include "foundation/containers/TamberLASPool.h"

template <class T, class Mutex = TNullMutex>
class TamberArrayLAS : public TamberArray<T, Mutex> {
    using Base = TamberArray<T, Mutex>;

public:
    // The pool makes initialCapacity objects at once and grows by the same
    // percentage as the pointer storage.
    TamberArrayLAS(int initialCapacity, int growthPercent)
        : Base(false, initialCapacity, growthPercent), pool_(initialCapacity, growthPercent) {}

    // The pool (every object) goes first, then the pointer storage.
    ~TamberArrayLAS() override = default;

    // A pooled object appended to the array; the caller fills it in. The
    // object keeps the field values of its last use. *index receives its
    // index (-1 and null when nothing could be allocated).
    T* AddNew(int* index) {
        this->lock_.Lock();
        T* object = pool_.Get();
        *index = object != nullptr ? this->Add(object) : -1;
        if (*index < 0 && object != nullptr) {
            pool_.Put(object);
            object = nullptr;
        }
        this->lock_.Unlock();
        return object;
    }

    // Drops every pointer without deleting anything and makes every pooled
    // object free again.
    void RemoveAll() override {
        this->lock_.Lock();
        Base::RemoveAll(false);
        pool_.Reset();
        this->lock_.Unlock();
    }

    // The objects belong to the pool: deleting them here would free them a
    // second time when the pool goes, so deleteItems is ignored.
    void RemoveAll(bool /*deleteItems*/) override { RemoveAll(); }

    // The embedded pool, for inspection.
    const TamberLASPool<T, TNullMutex>& GetPool() const { return pool_; }

private:
    TamberLASPool<T, TNullMutex> pool_;
};
