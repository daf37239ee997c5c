// TXRParameterized: the common part of method calls and responses, which
// carry named parameters ("<param name="...">") on a single line.
//
// Writing appends parameter elements to the output text; reading takes them
// by name from the params element of a parsed message (the param source).
// Parameter names are compared byte for byte; element and attribute names
// without regard to ASCII case.
//
// One thread at a time. Failures are OVException codes 87 xNotSupported
// (null text), 10 xXMLParseFailed (malformed or missing parameters), 89
// xAssertFailed (read before a param source was set), 115 xValueTypeMismatch
// and those of the value readers.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/TamberTypes.h"

class TXRDirectlySerializable;
class TXRStruct;
class TXRValue;

class TXRParameterized {
public:
    TXRParameterized();
    virtual ~TXRParameterized();

    TXRParameterized(const TXRParameterized&) = delete;
    TXRParameterized& operator=(const TXRParameterized&) = delete;

    // Appends "<params>" once.
    virtual void BeginParams();
    // Appends "</params>" once.
    virtual void EndParams();

    // ---- Writers: one parameter element each, names written unencoded ----

    // A string parameter; a null text throws 87
    // "AddParam: NULL string parameter" (an empty one is fine).
    void AddParam(const char* name, const char* text);
    void AddParamInt(const char* name, int value);
    // A string with the "_i8:" prefix.
    void AddParamInt64(const char* name, int64 value);
    void AddParamBool(const char* name, bool value);
    // valueText is inserted as the value element's content unchanged; null
    // throws 87 as AddParam does.
    void AddParamRaw(const char* name, const char* valueText);
    void AddParamStruct(const char* name, TXRStruct& value);
    void AddParamObject(const char* name, const TXRDirectlySerializable& object);
    void AddParamValue(const char* name, const TXRValue& value);

    // ---- Readers -----------------------------------------------------------

    // Makes element the param source; its name must be exactly "params",
    // else 10 "Expected params element." (the source is cleared either way
    // first). The element must live in a document that outlives the reads.
    void SetXmlParamSource(TXMLElement* element);
    TXMLElement* GetXmlParamSource() const { return paramSource_; }

    // The value element of the first parameter whose name attribute is name.
    // 89 without a param source, 10 "Value child not found in param" or
    // "Element with name=%s not found".
    TXMLElement* GetElementForParamByName(const char* name) const;
    // False without a param source or without such a parameter; a parameter
    // without a value element throws 10 as above.
    bool ContainsParam(const char* name) const;

    CStr GetParamString(const char* name) const;
    int GetParamInt(const char* name) const;
    int64 GetParamInt64(const char* name) const;
    bool GetParamBool(const char* name) const;
    // A new value; the caller owns it.
    TXRValue* GetParamValue(const char* name) const;
    // Hands the parameter's value element to object.DeserializeFrom.
    void GetParamObject(const char* name, TXRDirectlySerializable& object) const;

    // ---- The message -----------------------------------------------------

    // The text written so far.
    const CStr& GetOutput() const { return output_; }
    // The document that holds a parsed incoming message.
    TXMLDocument& GetXMLDocument() { return document_; }

protected:
    // "<param name="name"><value>" and "</value></param>" around the
    // content a writer appends between them.
    void OpenParam(const char* name);
    void CloseParam();

    bool paramsOpened_ = false;
    bool paramsClosed_ = false;
    CStr output_;
    TXMLDocument document_;
    TXMLElement* paramSource_ = nullptr;
};
