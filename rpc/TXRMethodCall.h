// TXRMethodCall: one XML-RPC call with named parameters, written on a single
// line:
//   <?xml version="1.0"?><methodCall><methodName>NAME</methodName><params>
//   ...parameters...</params></methodCall>
// Built on the caller's thread, closed with EndParams, performed once.
#pragma once

#include "foundation/strings/CStr.h"
#include "rpc/TXRParameterized.h"

class TXRMethodCall : public TXRParameterized {
public:
    // An empty call: no text until SetMethodName.
    TXRMethodCall();
    // SetMethodName(methodName).
    explicit TXRMethodCall(const char* methodName);

    // Stores the name and starts the text afresh with the header and
    // "<params>". The name is written unencoded: method names are program
    // constants. Callables compare it exactly (case-sensitive).
    void SetMethodName(const char* methodName);
    const CStr& GetMethodName() const { return methodName_; }

    // "</params></methodCall>"; a second call adds nothing.
    void EndParams() override;

private:
    CStr methodName_;
};
