// TXRStruct: the struct payload of an XML-RPC value, a hash of named members
// over 10 buckets (one-at-a-time hash of the name). Member names are matched
// byte for byte; two members of the same name may coexist, and lookups find
// the one added first.
//
// The struct owns its members and their values. One thread at a time. The
// lookups throw OVException 105 xKeyNotFound and 115 xValueTypeMismatch;
// the readers 10 xXMLParseFailed and 87 xNotSupported.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberList.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRValue.h"

class TXMLElement;
class TXRDirectlySerializable;

// One member: its name (the hash key) and its owned value.
class TXRStructMember : public TamberListLinks<TXRStructMember> {
public:
    // Takes ownership of value.
    TXRStructMember(const char* name, TXRValue* value);
    ~TXRStructMember();

    TXRStructMember(const TXRStructMember&) = delete;
    TXRStructMember& operator=(const TXRStructMember&) = delete;

    const char* GetKey() const { return name; }

    CStr name;
    TXRValue* value;
};

class TXRStruct : public TamberHash<TXRStructMember, const char*, const char*, 10, TNullMutex, 0> {
public:
    TXRStruct();
    // Deletes every member with its value.
    ~TXRStruct();

    // Adds a member; takes ownership of value. An existing member of the
    // same name is kept (and still found first).
    void AddMember(const char* name, TXRValue* value);
    void AddInt(const char* name, int value);
    void AddInt64(const char* name, int64 value);
    void AddString(const char* name, const char* value);
    void AddBool(const char* name, bool value);
    // Take ownership of the payload.
    void AddStruct(const char* name, TXRStruct* value);
    void AddArray(const char* name, TXRValueArray* value);
    // A string member holding "<value>" + the object's text + "</value>";
    // LookupObjectValue reads it back.
    void AddSerializedMember(const char* name, const TXRDirectlySerializable& object);

    // The first member of that name; none throws 105
    // "Could not find XML struct member: %s".
    TXRStructMember* SafeLookup(const char* name);
    // The value of SafeLookup (owned by the struct).
    TXRValue* LookupValue(const char* name);

    // LookupValue, then the typed getter: 105 when missing, 115 when of
    // another type.
    CStr GetString(const char* name);
    int GetInt(const char* name);
    int64 GetInt64(const char* name);
    bool GetBool(const char* name);
    TXRValueArray* GetArray(const char* name);

    // Parses the named string member as an XML document and hands its root
    // to object.DeserializeFrom. Unparseable text throws 10
    // "error parsing XML object in struct: %s".
    void LookupObjectValue(const char* name, TXRDirectlySerializable& object);

    // "<struct>", the members bucket by bucket, "</struct>". Member names are
    // written as they are: they are program constants.
    void SerializeTo(CStr& out);
    CStr ToString();

    // Adds one member per child element of a struct element. A child
    // without name or value element throws 10; members read before stay.
    void DeserializeFrom(const TXMLElement* element);
    // Parses text whose root must be named exactly "struct", then reads it.
    void DeserializeFrom(const char* text);

private:
    friend class TXRValue;
    void DeserializeAt(const TXMLElement* element, int depth);
};
