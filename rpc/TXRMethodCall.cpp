/*
 * Writes the opening and closing text of a call around the parameters that the base class appends
 * to output_.
 */
#include "rpc/TXRMethodCall.h"

TXRMethodCall::TXRMethodCall() = default;

TXRMethodCall::TXRMethodCall(const char* methodName) { SetMethodName(methodName); }

void TXRMethodCall::SetMethodName(const char* methodName) {
    methodName_ = methodName;
    output_ = "<?xml version=\"1.0\"?><methodCall><methodName>";
    output_ += methodName;
    output_ += "</methodName>";
    // The text starts afresh, so its params element does too.
    paramsOpened_ = false;
    paramsClosed_ = false;
    BeginParams();
}

void TXRMethodCall::EndParams() {
    // Tested before the base call, which sets the flag; tested after it, the closing tag would
    // never be written.
    if (paramsClosed_) return;
    TXRParameterized::EndParams();
    output_ += "</methodCall>";
}
