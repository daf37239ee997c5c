// TamberStringDict: map from text keys (exact, case-sensitive bytes) to
// object pointers, on a TamberHash of 100 buckets.
//
// The dictionary always owns its key/value pairs; with ownsValues it also
// owns the values: it deletes a value it replaces and the values of the
// pairs it deletes.
//
// Locking: Lookup and SetAt run under the dictionary's own lock, taken
// before any bucket lock. The key walks and ContainsKey take bucket locks
// only. A key walk left early must be ended with EndIteration. A null key
// is treated as the empty key.
#pragma once

#include <cstring>

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"

template <class T, class Mutex = TNullMutex>
class TamberStringDict {
public:
    // One key and its value; the pair deletes its value when it owns it.
    class DictPair : public TamberListLinks<DictPair> {
    public:
        DictPair(const char* k, T* v, bool owns) : key(k), value(v), ownsValue(owns) {}
        ~DictPair() {
            if (ownsValue && value != nullptr) delete value;
        }
        DictPair(const DictPair&) = delete;
        DictPair& operator=(const DictPair&) = delete;

        // The key's text, valid while the pair exists. Not a CStr copy: the
        // hash asks for it on every compare, and each copy's release would
        // take the string manager's process-wide lock.
        const char* GetKey() const { return key; }

        CStr key;
        T* value;
        bool ownsValue;
    };

    // The text helpers' one-at-a-time hash and exact comparison.
    explicit TamberStringDict(bool ownsValues) : hash_(&HashString, &CompareStrings), ownsValues_(ownsValues) {}
    // Deletes every pair (and the owned values).
    ~TamberStringDict() { RemoveAll(); }

    TamberStringDict(const TamberStringDict&) = delete;
    TamberStringDict& operator=(const TamberStringDict&) = delete;

    // The value stored under key, or null. The value may be replaced (and,
    // when owned, deleted) by another thread's SetAt right after.
    T* Lookup(const char* key) {
        lock_.Lock();
        DictPair* pair = hash_.Lookup(KeyText(key));
        T* value = pair != nullptr ? pair->value : nullptr;
        lock_.Unlock();
        return value;
    }

    // Stores value under key. An owned old value is deleted unless it is the
    // new value itself.
    void SetAt(const char* key, T* value) {
        lock_.Lock();
        DictPair* pair = hash_.Lookup(KeyText(key));
        if (pair != nullptr) {
            if (ownsValues_ && pair->value != nullptr && pair->value != value) delete pair->value;
            pair->value = value;
        } else {
            hash_.Add(new DictPair(KeyText(key), value, ownsValues_));
        }
        lock_.Unlock();
    }

    // Deletes every pair, and with it every value the pair owns.
    void RemoveAll() { hash_.RemoveAll(true); }

    // Key walk in bucket order; the text stays valid while its pair exists.
    // Null at the end (then every bucket is unlocked).
    const char* GetFirstKey(DictPair** cursor, int* bucketIndex) {
        DictPair* pair = hash_.GetFirst(cursor, bucketIndex);
        return pair != nullptr ? static_cast<const char*>(pair->key) : nullptr;
    }
    const char* GetNextKey(DictPair** cursor, int* bucketIndex) {
        DictPair* pair = hash_.GetNext(cursor, bucketIndex);
        return pair != nullptr ? static_cast<const char*>(pair->key) : nullptr;
    }
    // Ends a key walk left before it returned null.
    void EndIteration(int bucketIndex) { hash_.EndIteration(bucketIndex); }

    // A new array (50 slots, growth 25 percent) with a copy of every key in
    // bucket order; the caller deletes it.
    TamberStringArray* GetKeys() {
        auto* keys = new TamberStringArray(50, 25);
        DictPair* cursor = nullptr;
        int bucket = 0;
        for (DictPair* pair = hash_.GetFirst(&cursor, &bucket); pair != nullptr;
             pair = hash_.GetNext(&cursor, &bucket))
            keys->Add(pair->key);
        return keys;
    }

    // Linear walk over the keys (it does not use the hash).
    bool ContainsKey(const char* key) {
        key = KeyText(key);
        DictPair* cursor = nullptr;
        int bucket = 0;
        for (const char* k = GetFirstKey(&cursor, &bucket); k != nullptr; k = GetNextKey(&cursor, &bucket)) {
            if (std::strcmp(k, key) == 0) {
                EndIteration(bucket);
                return true;
            }
        }
        return false;
    }

    int GetCount() const { return hash_.GetCount(); }

private:
    static const char* KeyText(const char* key) { return key != nullptr ? key : ""; }

    Mutex lock_;
    TamberHash<DictPair, const char*, const char*, 100, Mutex, 0> hash_;
    bool ownsValues_;
};
