// TamberStringArray: the owning array of CStr that carries every list of
// strings in the system (split results, configuration string lists, key
// lists, event payloads, file lists).
//
// Each item is a heap CStr that shares the text block of the string it was
// copied from. The array always owns its strings: RemoveAt and RemoveAll
// delete them. Used by one thread at a time (TNullMutex).
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberArray.h"

class TamberStringArray : public TamberArray<CStr, TNullMutex> {
public:
    // The common sizes are 50 slots growing by 25 percent.
    TamberStringArray(int initialCapacity, int growthPercent);
    // A copy sized exactly to other's strings (growth 25 percent); every
    // string is a new heap CStr sharing other's text blocks.
    TamberStringArray(const TamberStringArray& other);
    ~TamberStringArray() override;

    TamberStringArray& operator=(const TamberStringArray&) = delete;

    // Append a new heap copy of text; return its index.
    int Add(const CStr& text);
    int Add(const char* text);
    // Add a copy of every string of other, in order.
    void AddAll(const TamberStringArray& other);

    // Index of the first string with exactly the bytes of text
    // (case-sensitive), or -1; a null text matches nothing.
    int Find(const char* text) const;
    bool Contains(const char* text) const { return Find(text) >= 0; }

    // The strings in index order with separator between neighbours; "" for
    // an empty array. A null separator counts as "".
    CStr Join(const char* separator) const;
};
