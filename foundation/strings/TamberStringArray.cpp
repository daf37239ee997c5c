/*
 * Strings added here pass through Add(const CStr&), which hands a heap copy to the base array; the
 * other Add, AddAll and the copy constructor all end there. Find and Join read items_ directly
 * between Lock and Unlock and tolerate null slots.
 */
#include "foundation/strings/TamberStringArray.h"

#include <cstring>
#include <new>

TamberStringArray::TamberStringArray(int initialCapacity, int growthPercent)
    : TamberArray<CStr, TNullMutex>(true, initialCapacity, growthPercent) {}

TamberStringArray::TamberStringArray(const TamberStringArray& other)
    : TamberArray<CStr, TNullMutex>(true, other.GetCount(), 25) {
    AddAll(other);
}

TamberStringArray::~TamberStringArray() { TamberArray::RemoveAll(true); }

int TamberStringArray::Add(const CStr& text) {
    CStr* copy = new CStr(text);
    const int index = TamberArray::Add(copy);
    // Storage that cannot grow keeps nothing; the copy must not leak.
    if (index < 0) delete copy;
    return index;
}

int TamberStringArray::Add(const char* text) { return Add(CStr(text)); }

void TamberStringArray::AddAll(const TamberStringArray& other) {
    other.Lock();
    // The count is read once, so adding an array to itself stops after the original items.
    const int count = other.GetCount();
    for (int i = 0; i < count; ++i) {
        const CStr* text = other.GetAt(i);
        // A null slot is copied as an empty string, which keeps later items in step.
        Add(text != nullptr ? *text : CStr());
    }
    other.Unlock();
}

int TamberStringArray::Find(const char* text) const {
    if (text == nullptr) return -1;
    const size_t length = std::strlen(text);
    Lock();
    int found = -1;
    const int count = GetCount();
    for (int i = 0; i < count; ++i) {
        const CStr* item = items_[i];
        // Equal lengths keep memcmp inside the item and rule out prefix matches.
        if (item != nullptr && static_cast<size_t>(item->Len()) == length &&
            std::memcmp(static_cast<const char*>(*item), text, length) == 0) {
            found = i;
            break;
        }
    }
    Unlock();
    return found;
}

CStr TamberStringArray::Join(const char* separator) const {
    const int sepLength = separator != nullptr ? static_cast<int>(std::strlen(separator)) : 0;
    Lock();
    const int count = GetCount();
    int64 total = 0;
    // A null item adds no text but keeps its separator: "ab", null, "c" joined with "," need 2 + 1
    // + 2 = 5 bytes, "ab,,c".
    for (int i = 0; i < count; ++i) total += (items_[i] != nullptr ? items_[i]->Len() : 0) + (i > 0 ? sepLength : 0);
    CStr result;
    // A total beyond int range skips only the reservation.
    if (total > 0 && total < 0x7fffffff) result.Reserve(static_cast<int>(total));
    for (int i = 0; i < count; ++i) {
        if (i > 0 && sepLength > 0) result.AppendBytes(separator, sepLength);
        const CStr* item = items_[i];
        if (item != nullptr) result.AppendCStr(*item);
    }
    Unlock();
    return result;
}
