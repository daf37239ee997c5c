/*
 * Builds, looks up and converts the named members of an XML-RPC struct. The typed adders wrap
 * their argument in a new TXRValue and go through AddMember; the typed getters go through
 * LookupValue and leave the type check to the value. Writing walks the hash, so the order of the
 * output need not be the order of adding. Reading recurses together with TXRValue::DeserializeAt,
 * the two passing a depth along so that nesting stays bounded.
 */
#include "rpc/TXRStruct.h"

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRValueArray.h"

// ---- Members ------------------------------------------------------------------

TXRStructMember::TXRStructMember(const char* name, TXRValue* value) : name(name), value(value) {}

TXRStructMember::~TXRStructMember() { delete value; }

// ---- Struct -------------------------------------------------------------------

TXRStruct::TXRStruct() : TamberHash(HashString, CompareStrings) {}

// Each member's destructor deletes its value, and a value deletes its own struct or array, so the
// whole tree below goes too.
TXRStruct::~TXRStruct() { RemoveAll(true); }

void TXRStruct::AddMember(const char* name, TXRValue* value) { Add(new TXRStructMember(name, value)); }

void TXRStruct::AddInt(const char* name, int value) { AddMember(name, new TXRValue(value)); }

void TXRStruct::AddInt64(const char* name, int64 value) { AddMember(name, new TXRValue(value)); }

void TXRStruct::AddString(const char* name, const char* value) { AddMember(name, new TXRValue(value)); }

void TXRStruct::AddBool(const char* name, bool value) { AddMember(name, new TXRValue(value)); }

void TXRStruct::AddStruct(const char* name, TXRStruct* value) { AddMember(name, new TXRValue(value)); }

void TXRStruct::AddArray(const char* name, TXRValueArray* value) { AddMember(name, new TXRValue(value)); }

// The object's XML is stored as string content, so writing the struct encodes its markup and the
// receiver sees one string member instead of nested elements. The added value element gives the
// text a single root for LookupObjectValue to parse.
void TXRStruct::AddSerializedMember(const char* name, const TXRDirectlySerializable& object) {
    CStr text("<value>");
    object.SerializeTo(text);
    text += "</value>";
    AddString(name, text);
}

TXRStructMember* TXRStruct::SafeLookup(const char* name) {
    TXRStructMember* member = Lookup(name != nullptr ? name : "");
    if (member == nullptr) OV_THROW_FORMAT(xKeyNotFound, "Could not find XML struct member: %s", name);
    return member;
}

TXRValue* TXRStruct::LookupValue(const char* name) {
    try {
        return SafeLookup(name)->value;
    } catch (OVException& e) {
        OV_RETHROW(e);
    }
}

CStr TXRStruct::GetString(const char* name) { return LookupValue(name)->GetString(); }

int TXRStruct::GetInt(const char* name) { return LookupValue(name)->GetInt(); }

int64 TXRStruct::GetInt64(const char* name) { return LookupValue(name)->GetInt64(); }

bool TXRStruct::GetBool(const char* name) { return LookupValue(name)->GetBool(); }

TXRValueArray* TXRStruct::GetArray(const char* name) { return LookupValue(name)->GetArray(); }

void TXRStruct::LookupObjectValue(const char* name, TXRDirectlySerializable& object) {
    CStr text = GetString(name);
    TXMLDocument document;
    if (document.Parse(text, true) != 1 || document.GetRoot() == nullptr)
        OV_THROW_FORMAT(xXMLParseFailed, "error parsing XML object in struct: %s", document.GetErrorString());
    // document is local, so object must copy what it needs and keep no pointer to an element.
    object.DeserializeFrom(document.GetRoot());
}

void TXRStruct::SerializeTo(CStr& out) {
    TXRSerializer writer(&out);
    writer.BeginStruct();
    TXRStructMember* cursor = nullptr;
    int bucket = 0;
    for (TXRStructMember* member = GetFirst(&cursor, &bucket); member != nullptr;
         member = GetNext(&cursor, &bucket)) {
        writer.BeginMember(member->name);
        // The value appends to the same text as writer, which has no buffer of its own, so its
        // element lands inside the member just opened.
        member->value->SerializeTo(out);
        writer.EndMember();
    }
    writer.EndStruct();
}

CStr TXRStruct::ToString() {
    CStr text;
    SerializeTo(text);
    return text;
}

void TXRStruct::DeserializeFrom(const TXMLElement* element) { DeserializeAt(element, 0); }

// depth is that of the values directly inside this struct: 0 for a struct read on its own, else
// one more than the enclosing value's. Existing members aren't removed, so reading the same
// element twice leaves each name doubled.
void TXRStruct::DeserializeAt(const TXMLElement* element, int depth) {
    OV_ASSERT(element != nullptr);
    auto& children = const_cast<TXMLElement*>(element)->children;
    for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
        const TXMLElement* nameElement = child->FindChild("name");
        const TXMLElement* valueElement = child->FindChild("value");
        if (nameElement == nullptr || valueElement == nullptr) OV_THROW(xXMLParseFailed, nullptr);
        // Read before the member is made, so a throw from here adds no member without a value.
        TXRValue* value = TXRValue::DeserializeAt(valueElement, depth);
        AddMember(nameElement->GetText(), value);
    }
}

void TXRStruct::DeserializeFrom(const char* text) {
    TXMLDocument document;
    if (document.Parse(text, true) != 1)
        OV_THROW_FORMAT(xXMLParseFailed, "error parsing struct: %s", document.GetErrorString());
    const TXMLElement* root = document.GetRoot();
    // The element overload doesn't look at the name of what it is given, so the root is checked
    // here.
    if (root == nullptr || !root->name.Equals("struct")) OV_THROW(xXMLParseFailed, "struct element not found");
    DeserializeFrom(root);
}
