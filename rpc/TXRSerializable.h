// Records that write and read their own XML-RPC text (directory listings,
// operation reports, backup statistics, restore file lists...), and the
// fragment writer they write it with.
//
// TXRDirectlySerializable: what such a record implements, plus the static
// readers of its scalar fields. The readers throw OVException 89
// xAssertFailed for a null element and 87 xNotSupported when the expected
// child element is missing.
//
// TXRSerializer: appends exact fragments to a caller's CStr; it owns nothing
// and never throws. One thread at a time.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class TXMLElement;

class TXRDirectlySerializable {
public:
    // Appends the record's value content: the text that belongs between
    // "<value>" and "</value>".
    virtual void SerializeTo(CStr& out) const = 0;
    // Fills the record from a value element (a parameter's value element or
    // the root of a parsed value document).
    virtual void DeserializeFrom(const TXMLElement* element) = 0;

    // Readers of one field from its value element (no stepping into a value
    // child). Long and int64 skip the four prefix characters unchecked.
    static CStr DeserializeString(const TXMLElement* element);
    static int DeserializeLong(const TXMLElement* element);
    static int64 DeserializeInt64(const TXMLElement* element);
    static int DeserializeInt(const TXMLElement* element);
    static bool DeserializeBool(const TXMLElement* element);

    virtual ~TXRDirectlySerializable() = default;
};

class TXRSerializer {
public:
    // out must outlive the writer.
    explicit TXRSerializer(CStr* out) : out_(out) {}

    void BeginArray();
    void EndArray();
    void BeginStruct();
    void EndStruct();
    // "<member><name>" + name, unencoded + "</name><value>".
    void BeginMember(const char* name);
    void EndMember();
    void BeginValue();
    void EndValue();

    // The typed elements; wrapped puts "<value>" before and "</value>" after.
    void WriteString(const char* text, bool wrapped);
    void WriteInt(int value, bool wrapped);
    void WriteLong(int32 value, bool wrapped);
    void WriteInt64(int64 value, bool wrapped);
    void WriteBool(bool value, bool wrapped);

    // BeginMember, the unwrapped typed element, EndMember.
    void WriteStringMember(const char* name, const char* text);
    void WriteIntMember(const char* name, int value);
    void WriteLongMember(const char* name, int32 value);
    void WriteInt64Member(const char* name, int64 value);
    void WriteBoolMember(const char* name, bool value);

    // The "data" child of the element's "array" child, or null when either
    // is missing.
    static TXMLElement* FindArrayData(const TXMLElement* element);

    CStr* GetOutput() const { return out_; }

private:
    CStr* out_;
};
