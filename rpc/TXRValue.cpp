/*
 * Holds one typed value and converts it to and from its XML-RPC element. Construction fixes the
 * type code, and the typed getters check that code before they return a field. Structs and arrays
 * recurse: SerializeTo calls itself for array elements and TXRStruct for members, and
 * DeserializeAt does the same in reverse with a depth count. The readers for a single scalar take
 * it straight from the XML without building a value. Decimal text goes through ParseInt and
 * ParseInt64.
 */
#include "rpc/TXRValue.h"

#include <cstdlib>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberStringArray.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValueArray.h"

namespace {

// Real messages nest a handful of levels (a status struct holding arrays of
// report structs). The limit keeps a hostile or broken peer from exhausting
// the stack of the reading thread with thousands of nested arrays.
constexpr int kMaxNesting = 256;

const char kInt64Prefix[] = "_i8:";
const char kLongPrefix[] = "_li:";

bool HasPrefix(const char* text, const char* prefix) {
    // A text shorter than the prefix stops the loop at its terminator, so nothing past its end is
    // read: "_i8" fails on the fourth step.
    for (; *prefix; ++prefix, ++text) {
        if (*text != *prefix) return false;
    }
    return true;
}

bool HasChildElement(const TXMLElement* element) { return element->children.GetCount() > 0; }

}  // namespace

// ---- Construction -----------------------------------------------------------

TXRValue::TXRValue(bool value) : type_(kBool), bool_(value) {}
TXRValue::TXRValue(int value) : type_(kInt), int_(value) {}
TXRValue::TXRValue(TXRLong value) : type_(kLong), long_(value.value) {}
TXRValue::TXRValue(int64 value) : type_(kInt64), int64_(value) {}
TXRValue::TXRValue(const char* text) : type_(kString), string_(text) {}

// Replacing null keeps the rule that a kStruct value has a payload, which SerializeTo relies on
// when it uses struct_ unchecked.
TXRValue::TXRValue(TXRStruct* value) : type_(kStruct), struct_(value != nullptr ? value : new TXRStruct) {}

TXRValue::TXRValue(TXRValueArray* value)
    : type_(kArray), array_(value != nullptr ? value : new TXRValueArray) {}

TXRValue::TXRValue(const TamberStringArray& strings) : type_(kArray), array_(new TXRValueArray) {
    for (int i = 0; i < strings.GetCount(); ++i) {
        const CStr* text = strings.GetAt(i);
        // A null entry becomes an empty string, so positions in the array still match those in
        // strings.
        array_->Append(new TXRValue(text != nullptr ? static_cast<const char*>(*text) : ""));
    }
}

TXRValue::~TXRValue() {
    delete struct_;
    delete array_;
}

// ---- Writing ----------------------------------------------------------------

void TXRValue::SerializeTo(CStr& out) const {
    TXRSerializer writer(&out);
    switch (type_) {
        case kBool:
            // Scalars are written unwrapped because the caller supplies the value element, as the
            // array case below does for its own elements.
            writer.WriteBool(bool_, false);
            break;
        case kInt:
            writer.WriteInt(int_, false);
            break;
        case kLong:
            writer.WriteLong(long_, false);
            break;
        case kInt64:
            writer.WriteInt64(int64_, false);
            break;
        case kDouble:
            out.AppendFormat("<double>%f</double>", double_);
            break;
        case kString:
            writer.WriteString(string_, false);
            break;
        case kStruct:
            struct_->SerializeTo(out);
            break;
        case kArray:
            writer.BeginArray();
            for (int i = 0; i < array_->Count(); ++i) {
                writer.BeginValue();
                array_->GetAt(i)->SerializeTo(out);
                writer.EndValue();
            }
            writer.EndArray();
            break;
        default:
            OV_THROW(xNotSupported, nullptr);
    }
}

// ---- Typed access -------------------------------------------------------------

void TXRValue::VerifyType(int expected) const {
    // No widening takes place: GetInt64 on an int value throws with expected=4 actual=2, and
    // GetInt on a long one with expected=2 actual=3.
    if (type_ != expected)
        OV_THROW_FORMAT(xValueTypeMismatch, "Incorrect type - expected=%d actual=%d", expected, type_);
}

bool TXRValue::GetBool() const {
    VerifyType(kBool);
    return bool_;
}

int TXRValue::GetInt() const {
    VerifyType(kInt);
    return int_;
}

int64 TXRValue::GetInt64() const {
    VerifyType(kInt64);
    return int64_;
}

CStr TXRValue::GetString() const {
    VerifyType(kString);
    return string_;
}

TXRStruct* TXRValue::GetStruct() const {
    VerifyType(kStruct);
    return struct_;
}

TXRValueArray* TXRValue::GetArray() const {
    VerifyType(kArray);
    return array_;
}

int TXRValue::ToStringArray(TamberStringArray& out) const {
    VerifyType(kArray);
    const int count = array_->Count();
    // Checked first, so that a mixed array leaves out untouched.
    for (int i = 0; i < count; ++i) array_->GetAt(i)->VerifyType(kString);
    for (int i = 0; i < count; ++i) out.Add(array_->GetAt(i)->string_);
    return count;
}

// ---- Numbers ------------------------------------------------------------------

int TXRValue::ParseInt(const char* text) {
    // Null reads as 0. The cast below keeps the low 32 bits, so "4294967297" gives 1;
    // "99999999999999999999" first saturates to 9223372036854775807 and then becomes -1.
    if (text == nullptr) return 0;
    // strtoll, not atoi: atoi's behaviour on overflow is undefined.
    return static_cast<int>(std::strtoll(text, nullptr, 10));
}

int64 TXRValue::ParseInt64(const char* text) {
    if (text == nullptr) return 0;
    return static_cast<int64>(std::strtoll(text, nullptr, 10));
}

// ---- Reading ------------------------------------------------------------------

const TXMLElement* TXRValue::StepIntoValue(const TXMLElement* element) {
    // A parameter element has a value child and is stepped into; a value element holds its typed
    // child directly and is returned as it is, so callers may pass either.
    const TXMLElement* value = element->FindChild("value");
    return value != nullptr ? value : element;
}

TXRValue* TXRValue::Deserialize(const TXMLElement* element) { return DeserializeAt(element, 0); }

TXRValue* TXRValue::DeserializeAt(const TXMLElement* element, int depth) {
    OV_ASSERT(element != nullptr);
    // The outermost value has depth 0 and each struct or array adds one, so depth 256 is still
    // read and 257 throws before going deeper.
    if (depth > kMaxNesting) OV_THROW(xXMLParseFailed, "XML-RPC value nested too deeply");
    element = StepIntoValue(element);

    if (const TXMLElement* child = element->FindChild("boolean"))
        return new TXRValue(ParseInt(child->GetText()) != 0);

    const TXMLElement* number = element->FindChild("i4");
    if (number == nullptr) number = element->FindChild("int");
    if (number != nullptr) return new TXRValue(ParseInt(number->GetText()));

    if (const TXMLElement* child = element->FindChild("string")) {
        const char* text = child->GetText();
        // The prefix decides the type: "_i8:5000000000" becomes an int64 of 5000000000, "_li:7" a
        // long of 7. Both prefixes have four characters, hence the 4.
        if (HasPrefix(text, kInt64Prefix)) return new TXRValue(ParseInt64(text + 4));
        if (HasPrefix(text, kLongPrefix)) return new TXRValue(TXRLong{ParseInt(text + 4)});
        return new TXRValue(text);
    }

    // XML-RPC takes a value without a typed element as a string. Prefixes aren't looked at here,
    // so an untyped "_i8:5" stays text.
    if (!HasChildElement(element)) return new TXRValue(element->GetText());

    if (const TXMLElement* child = element->FindChild("struct")) {
        // The cast picks the struct constructor, which turns null into an empty struct. The
        // unique_ptr frees the members already read when a nested one throws.
        std::unique_ptr<TXRValue> value(new TXRValue(static_cast<TXRStruct*>(nullptr)));
        value->struct_->DeserializeAt(child, depth + 1);
        return value.release();
    }

    if (const TXMLElement* child = element->FindChild("array")) {
        const TXMLElement* data = child->FindChild("data");
        if (data == nullptr) OV_THROW(xXMLParseFailed, nullptr);
        std::unique_ptr<TXRValue> value(new TXRValue(static_cast<TXRValueArray*>(nullptr)));
        auto& items = const_cast<TXMLElement*>(data)->children;
        // The names of the elements under data aren't checked; each one is read as a value.
        for (TXMLElement* item = items.GetFirst(); item != nullptr; item = items.GetNext(item))
            value->array_->Append(DeserializeAt(item, depth + 1));
        return value.release();
    }

    // double, base64, dateTime.iso8601, nil and anything unknown.
    OV_THROW(xNotSupported, nullptr);
}

int TXRValue::IntFromValueXml(const TXMLElement* element) {
    OV_ASSERT(element != nullptr);
    element = StepIntoValue(element);
    const TXMLElement* number = element->FindChild("int");
    if (number == nullptr) number = element->FindChild("i4");
    if (number == nullptr) OV_THROW(xXMLParseFailed, "Expected int/i4 value not found");
    return ParseInt(number->GetText());
}

int64 TXRValue::Int64FromValueXml(const TXMLElement* element) {
    OV_ASSERT(element != nullptr);
    element = StepIntoValue(element);
    const TXMLElement* child = element->FindChild("string");
    // Stricter than Deserialize: a string without this prefix is refused, one with "_li:"
    // included. "_i8:-12" passes and gives -12.
    if (child == nullptr || !HasPrefix(child->GetText(), kInt64Prefix))
        OV_THROW(xXMLParseFailed, "Expected int64 value not found");
    return ParseInt64(child->GetText() + 4);
}

bool TXRValue::BoolFromValueXml(const TXMLElement* element) {
    OV_ASSERT(element != nullptr);
    element = StepIntoValue(element);
    const TXMLElement* child = element->FindChild("boolean");
    if (child == nullptr) OV_THROW(xXMLParseFailed, "Expected bool value not found");
    return ParseInt(child->GetText()) != 0;
}

CStr TXRValue::StringFromValueXml(const TXMLElement* element) {
    if (element == nullptr) return CStr();
    element = StepIntoValue(element);
    const TXMLElement* child = element->FindChild("string");
    // Falls back to the element's own text for an untyped value. Prefixes stay in the result:
    // "_i8:5" comes back whole.
    return CStr(child != nullptr ? child->GetText() : element->GetText());
}
