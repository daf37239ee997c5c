/*
 * Writes named parameters as text and reads them back from a parsed tree. Writing appends to
 * output_: BeginParams, any number of AddParam calls, then EndParams, with two flags keeping the
 * params tags from being doubled. Reading needs paramSource_ to be set first; the typed getters
 * then find their value element by name through GetElementForParamByName and leave its conversion
 * to TXRValue or to the object being filled.
 */
#include "rpc/TXRParameterized.h"

#include <cstring>

#include "foundation/errors/OVException.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"

TXRParameterized::TXRParameterized() = default;

TXRParameterized::~TXRParameterized() = default;

void TXRParameterized::BeginParams() {
    if (!paramsOpened_) output_ += "<params>";
    paramsOpened_ = true;
}

// Checks only the closed flag, so BeginParams has to come first for the tags to pair up.
void TXRParameterized::EndParams() {
    if (!paramsClosed_) output_ += "</params>";
    paramsClosed_ = true;
}

// ---- Writers --------------------------------------------------------------------

void TXRParameterized::OpenParam(const char* name) {
    // name is not encoded, so it must hold nothing that XML treats specially in an attribute.
    output_ += "<param name=\"";
    output_ += name;
    output_ += "\"><value>";
}

void TXRParameterized::CloseParam() { output_ += "</value></param>"; }

void TXRParameterized::AddParam(const char* name, const char* text) {
    // Refused before OpenParam, so that the throw leaves no half-written param in output_.
    if (text == nullptr) OV_THROW(xNotSupported, "AddParam: NULL string parameter");
    OpenParam(name);
    TXRSerializer(&output_).WriteString(text, false);
    CloseParam();
}

void TXRParameterized::AddParamInt(const char* name, int value) {
    OpenParam(name);
    TXRSerializer(&output_).WriteInt(value, false);
    CloseParam();
}

void TXRParameterized::AddParamInt64(const char* name, int64 value) {
    OpenParam(name);
    TXRSerializer(&output_).WriteInt64(value, false);
    CloseParam();
}

void TXRParameterized::AddParamBool(const char* name, bool value) {
    OpenParam(name);
    TXRSerializer(&output_).WriteBool(value, false);
    CloseParam();
}

void TXRParameterized::AddParamRaw(const char* name, const char* valueText) {
    if (valueText == nullptr) OV_THROW(xNotSupported, "AddParam: NULL string parameter");
    OpenParam(name);
    // Goes in unchanged: the caller has to supply text that is already valid inside a value
    // element.
    output_ += valueText;
    CloseParam();
}

void TXRParameterized::AddParamStruct(const char* name, TXRStruct& value) {
    OpenParam(name);
    value.SerializeTo(output_);
    CloseParam();
}

void TXRParameterized::AddParamObject(const char* name, const TXRDirectlySerializable& object) {
    OpenParam(name);
    object.SerializeTo(output_);
    CloseParam();
}

void TXRParameterized::AddParamValue(const char* name, const TXRValue& value) {
    OpenParam(name);
    value.SerializeTo(output_);
    CloseParam();
}

// ---- Readers --------------------------------------------------------------------

void TXRParameterized::SetXmlParamSource(TXMLElement* element) {
    // Cleared before the check, so a refused element leaves no earlier source in use.
    paramSource_ = nullptr;
    if (element == nullptr || !element->name.Equals("params"))
        OV_THROW(xXMLParseFailed, "Expected params element.");
    paramSource_ = element;
}

namespace {

// The first child of params whose name attribute is exactly name, or null.
// Elements of any name count: peers differ in what they call a parameter.
TXMLElement* FindParam(TXMLElement* params, const char* name) {
    auto& children = params->children;
    for (TXMLElement* param = children.GetFirst(); param != nullptr; param = children.GetNext(param)) {
        // A param without the attribute counts as named "", so looking up an empty or null name
        // finds it.
        const char* paramName = param->GetAttribute("name", "");
        if (strcmp(paramName, name) == 0) {
            // Leaving the loop early means the iteration has to be ended by hand.
            children.EndIteration();
            return param;
        }
    }
    return nullptr;
}

TXMLElement* ValueOf(TXMLElement* param) {
    TXMLElement* value = param->FindChild("value");
    if (value == nullptr) OV_THROW(xXMLParseFailed, "Value child not found in param");
    return value;
}

}  // namespace

// The result points into the source tree; nothing is copied.
TXMLElement* TXRParameterized::GetElementForParamByName(const char* name) const {
    if (paramSource_ == nullptr) OV_THROW(xAssertFailed, "xmlParamSource has not been set");
    if (name == nullptr) name = "";
    TXMLElement* param = FindParam(paramSource_, name);
    if (param == nullptr) OV_THROW_FORMAT(xXMLParseFailed, "Element with name=%s not found", name);
    return ValueOf(param);
}

bool TXRParameterized::ContainsParam(const char* name) const {
    // No source simply means no param here, while the getters throw for it.
    if (paramSource_ == nullptr) return false;
    TXMLElement* param = FindParam(paramSource_, name != nullptr ? name : "");
    if (param == nullptr) return false;
    // Called for its check alone: a param without a value child throws instead of answering true,
    // so true promises that a value element is there to read.
    ValueOf(param);
    return true;
}

CStr TXRParameterized::GetParamString(const char* name) const {
    return TXRValue::StringFromValueXml(GetElementForParamByName(name));
}

int TXRParameterized::GetParamInt(const char* name) const {
    return TXRValue::IntFromValueXml(GetElementForParamByName(name));
}

int64 TXRParameterized::GetParamInt64(const char* name) const {
    return TXRValue::Int64FromValueXml(GetElementForParamByName(name));
}

bool TXRParameterized::GetParamBool(const char* name) const {
    return TXRValue::BoolFromValueXml(GetElementForParamByName(name));
}

// TXRMethodResponse keeps what Deserialize returns in a unique_ptr; the value returned here is
// likewise the caller's to delete.
TXRValue* TXRParameterized::GetParamValue(const char* name) const {
    return TXRValue::Deserialize(GetElementForParamByName(name));
}

void TXRParameterized::GetParamObject(const char* name, TXRDirectlySerializable& object) const {
    object.DeserializeFrom(GetElementForParamByName(name));
}
