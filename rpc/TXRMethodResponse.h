// TXRMethodResponse: the answer to one XML-RPC call: results as named
// parameters (by convention one named "return"), or a fault.
//
// Written side (service): the dispatcher calls BeginParams, the callable adds
// results, EndParams closes the text; SetFault replaces everything written.
// Read side (monitor): Deserialize takes the answer text once.
// One thread at a time.
#pragma once

#include <functional>
#include <utility>

#include "foundation/strings/CStr.h"
#include "rpc/TXRParameterized.h"

class OVException;

class TXRMethodResponse : public TXRParameterized {
public:
    // Output "<?xml version="1.0"?><methodResponse>", no fault.
    TXRMethodResponse();

    // "</params></methodResponse>" unless the params are already closed (or
    // a fault was set).
    void EndParams() override;

    // Replaces the whole output by the fault form with code and text (text
    // XML-encoded) and closes the params so that EndParams adds nothing.
    void SetFault(int code, const char* text);
    // SetFault(1, the exception's XML form without source locations:
    // TXRException::ToFaultXML).
    void SetFaultFromException(const OVException& exception);

    // Reads an answer: parse failures throw 10 with the parser's text, a
    // root other than methodResponse throws 10 without message, a fault whose
    // value is not a struct with an int "faultCode" and a string
    // "faultString" throws 10 "Malformed fault" carrying the cause. A fault
    // sets the fault fields; otherwise the params element (if any) becomes
    // the param source.
    // A reader given the answer's text before the generic reading: when it
    // returns true it has taken the whole answer into its own result, and
    // the response holds neither a fault nor a param source. On false the
    // answer is read as above. For answers whose generic tree would cost
    // far more than their result (directory listings); the reader must take
    // only texts the generic reading would read to the same result without
    // a fault.
    void SetDirectReader(std::function<bool(const char* text)> reader) { directReader_ = std::move(reader); }
    // True when the last Deserialize was taken by the direct reader.
    bool WasReadDirectly() const { return readDirectly_; }

    void Deserialize(const char* text);

    bool IsFault() const { return fault_; }
    int GetFaultCode() const { return faultCode_; }
    const CStr& GetFaultString() const { return faultString_; }

private:
    bool fault_ = false;
    int faultCode_ = 0;
    CStr faultString_;
    std::function<bool(const char* text)> directReader_;
    bool readDirectly_ = false;
};
