#include "rpc/TXRValueArray.h"

#include "rpc/TXRStruct.h"

TXRValueArray::TXRValueArray() : TamberArray<TXRValue, TNullMutex>(true, 50, 25) {}

TXRValueArray::~TXRValueArray() { RemoveAll(true); }

void TXRValueArray::Append(TXRValue* value) {
    if (value == nullptr) return;
    // Add fails only when the storage cannot grow; the array owns the value
    // from this call on either way.
    if (Add(value) < 0) delete value;
}

void TXRValueArray::AppendStruct(TXRStruct* value) { Append(new TXRValue(value)); }
