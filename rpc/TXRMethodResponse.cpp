#include "rpc/TXRMethodResponse.h"

#include <strings.h>

#include <memory>

#include "foundation/errors/OVException.h"
#include "rpc/TXRException.h"
#include "rpc/TXRSerializable.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"

namespace {
const char kResponseHeader[] = "<?xml version=\"1.0\"?><methodResponse>";
}

TXRMethodResponse::TXRMethodResponse() { output_ = kResponseHeader; }

void TXRMethodResponse::EndParams() {
    if (paramsClosed_) return;
    TXRParameterized::EndParams();
    output_ += "</methodResponse>";
}

void TXRMethodResponse::SetFault(int code, const char* text) {
    fault_ = true;
    faultCode_ = code;
    faultString_ = text;
    output_ = kResponseHeader;
    output_ += "<fault><value>";
    TXRSerializer writer(&output_);
    writer.BeginStruct();
    writer.WriteIntMember("faultCode", code);
    writer.WriteStringMember("faultString", text);
    writer.EndStruct();
    output_ += "</value></fault></methodResponse>";
    paramsOpened_ = true;
    paramsClosed_ = true;
}

void TXRMethodResponse::SetFaultFromException(const OVException& exception) {
    SetFault(1, TXRException::ToFaultXML(exception));
}

void TXRMethodResponse::Deserialize(const char* text) {
    paramSource_ = nullptr;
    fault_ = false;
    faultCode_ = 0;
    faultString_.Empty();
    readDirectly_ = false;

    if (directReader_ && text != nullptr && directReader_(text)) {
        readDirectly_ = true;
        return;
    }

    if (document_.Parse(text, true) != 1) OV_THROW_FORMAT(xXMLParseFailed, "%s", document_.GetErrorString());
    TXMLElement* root = document_.GetRoot();
    if (root == nullptr || strcasecmp(root->name.text, "methodResponse") != 0) OV_THROW(xXMLParseFailed, nullptr);

    if (TXMLElement* fault = root->FindChild("fault")) {
        int code = 0;
        CStr faultText;
        try {
            std::unique_ptr<TXRValue> value(TXRValue::Deserialize(fault));
            TXRStruct* members = value->GetStruct();
            code = members->GetInt("faultCode");
            faultText = members->GetString("faultString");
        } catch (OVException& e) {
            // The fault is the peer's report of a failure; when it cannot be
            // read, the caller still learns that the answer was unusable.
            OV_THROW_INNER(xXMLParseFailed, &e, "Malformed fault");
        }
        fault_ = true;
        faultCode_ = code;
        faultString_ = faultText;
        return;
    }

    // Found ignoring case like every element of an answer, so it is taken as
    // it is rather than through the exact check of SetXmlParamSource.
    paramSource_ = root->FindChild("params");
}
