// TXRValueArray: the array payload of an XML-RPC value, an owning array of
// values (capacity 50, growth 25 percent, no lock). Deleting the array
// deletes every value in it.
#pragma once

#include "foundation/containers/TamberArray.h"
#include "rpc/TXRValue.h"

class TXRValueArray : public TamberArray<TXRValue, TNullMutex> {
public:
    TXRValueArray();
    ~TXRValueArray() override;

    // Appends the value; the array owns it from now on.
    void Append(TXRValue* value);
    // Wraps the struct (ownership passes) in a new struct value and appends it.
    void AppendStruct(TXRStruct* value);
    // The value at index (still owned by the array), or null outside.
    TXRValue* GetAt(int index) const { return TamberArray<TXRValue, TNullMutex>::GetAt(index); }
    int Count() const { return GetCount(); }
};
