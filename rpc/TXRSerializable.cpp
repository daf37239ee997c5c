/*
 * Appends XML-RPC fragments to a caller's text and reads single scalar fields back from parsed
 * elements. The two halves meet in the format: a long or int64 goes out as a string element with a
 * four-character prefix, and the matching reader skips four characters before converting. The
 * writer keeps no record of what is open, so callers must close each begin with its end in nesting
 * order. Numbers are converted by TXRValue's parsers, so records and generic values agree on
 * signs, stray characters and overflow.
 */
#include "rpc/TXRSerializable.h"

#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "rpc/TXRValue.h"

namespace {

const TXMLElement* RequireChild(const TXMLElement* element, const char* name) {
    const TXMLElement* child = element->FindChild(name);
    if (child == nullptr) OV_THROW(xNotSupported, nullptr);
    return child;
}

// The number after the four prefix characters, which are skipped without
// being compared; a shorter text is read from its end, never past it.
const char* AfterPrefix(const char* text) {
    // For "_li:42" the length is 4 and the result points at "42". For "_i" it is 2 and the result
    // is the terminator, which the parsers turn into 0.
    const size_t length = strnlen(text, 4);
    return text + length;
}

}  // namespace

// ---- Readers of directly serialized records ----------------------------------

CStr TXRDirectlySerializable::DeserializeString(const TXMLElement* element) {
    if (element == nullptr) OV_THROW(xAssertFailed, "NULL != element");
    return CStr(RequireChild(element, "string")->GetText());
}

int TXRDirectlySerializable::DeserializeLong(const TXMLElement* element) {
    if (element == nullptr) OV_THROW(xAssertFailed, "NULL != element");
    return TXRValue::ParseInt(AfterPrefix(RequireChild(element, "string")->GetText()));
}

int64 TXRDirectlySerializable::DeserializeInt64(const TXMLElement* element) {
    if (element == nullptr) OV_THROW(xAssertFailed, "NULL != element");
    return TXRValue::ParseInt64(AfterPrefix(RequireChild(element, "string")->GetText()));
}

int TXRDirectlySerializable::DeserializeInt(const TXMLElement* element) {
    if (element == nullptr) OV_THROW(xAssertFailed, "NULL != element");
    // WriteInt produces int, so that is tried first; i4 is the other XML-RPC spelling. Only when
    // both are missing does RequireChild throw.
    const TXMLElement* child = element->FindChild("int");
    if (child == nullptr) child = RequireChild(element, "i4");
    return TXRValue::ParseInt(child->GetText());
}

bool TXRDirectlySerializable::DeserializeBool(const TXMLElement* element) {
    if (element == nullptr) OV_THROW(xAssertFailed, "NULL != element");
    return TXRValue::ParseInt(RequireChild(element, "boolean")->GetText()) != 0;
}

// ---- Fragment writer ------------------------------------------------------------

void TXRSerializer::BeginArray() { *out_ += "<array><data>"; }
void TXRSerializer::EndArray() { *out_ += "</data></array>"; }
void TXRSerializer::BeginStruct() { *out_ += "<struct>"; }
void TXRSerializer::EndStruct() { *out_ += "</struct>"; }

// Leaves a value element open, so one unwrapped typed element belongs before EndMember, which
// closes value and then member.
void TXRSerializer::BeginMember(const char* name) {
    *out_ += "<member><name>";
    *out_ += name;
    *out_ += "</name><value>";
}

void TXRSerializer::EndMember() { *out_ += "</value></member>"; }
void TXRSerializer::BeginValue() { *out_ += "<value>"; }
void TXRSerializer::EndValue() { *out_ += "</value>"; }

void TXRSerializer::WriteString(const char* text, bool wrapped) {
    if (wrapped) BeginValue();
    *out_ += "<string>";
    // Encoding keeps markup characters in the text from being read as elements.
    out_->AppendCStr(XMLEncode(text));
    *out_ += "</string>";
    if (wrapped) EndValue();
}

void TXRSerializer::WriteInt(int value, bool wrapped) {
    out_->AppendFormat(wrapped ? "<value><int>%d</int></value>" : "<int>%d</int>", value);
}

void TXRSerializer::WriteLong(int32 value, bool wrapped) {
    out_->AppendFormat(wrapped ? "<value><string>_li:%d</string></value>" : "<string>_li:%d</string>", value);
}

void TXRSerializer::WriteInt64(int64 value, bool wrapped) {
    // %I64d is the Microsoft runtime's 64-bit conversion; a plain %d would take only 32 bits of
    // the value.
    out_->AppendFormat(wrapped ? "<value><string>_i8:%I64d</string></value>" : "<string>_i8:%I64d</string>",
                       value);
}

void TXRSerializer::WriteBool(bool value, bool wrapped) {
    out_->AppendFormat(wrapped ? "<value><boolean>%d</boolean></value>" : "<boolean>%d</boolean>",
                       value ? 1 : 0);
}

void TXRSerializer::WriteStringMember(const char* name, const char* text) {
    BeginMember(name);
    // Unwrapped, because BeginMember has already opened the value element; passing true would nest
    // a second one.
    WriteString(text, false);
    EndMember();
}

void TXRSerializer::WriteIntMember(const char* name, int value) {
    BeginMember(name);
    WriteInt(value, false);
    EndMember();
}

void TXRSerializer::WriteLongMember(const char* name, int32 value) {
    BeginMember(name);
    WriteLong(value, false);
    EndMember();
}

void TXRSerializer::WriteInt64Member(const char* name, int64 value) {
    BeginMember(name);
    WriteInt64(value, false);
    EndMember();
}

void TXRSerializer::WriteBoolMember(const char* name, bool value) {
    BeginMember(name);
    WriteBool(value, false);
    EndMember();
}

TXMLElement* TXRSerializer::FindArrayData(const TXMLElement* element) {
    if (element == nullptr) return nullptr;
    // The array child may be null here; the static FindChild then yields null, so one test by the
    // caller covers both missing levels.
    return TXMLElement::FindChild(element->FindChild("array"), "data");
}
