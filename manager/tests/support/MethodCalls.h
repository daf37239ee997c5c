// "mgr." calls as the service's dispatcher hands them to the manager: the
// call is written with the XML-RPC writers, parsed back and dispatched, and
// the response's parameters are read with the same readers the monitor uses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/OrvaneManager.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"

namespace managertest {

// The answer of one call: its parameters, readable by name.
class Answer {
 public:
  explicit Answer(const CStr& text) : text_(static_cast<const char*>(text)) { response_.Deserialize(text_.c_str()); }
  const TXRMethodResponse& operator*() const { return response_; }
  const TXRMethodResponse* operator->() const { return &response_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  TXRMethodResponse response_;
};

// Calls method with the parameters write adds (may be empty); throws what
// the manager throws.
inline std::unique_ptr<Answer> CallManager(OrvaneManager& manager, const char* method,
                                           const std::function<void(TXRMethodCall&)>& write = nullptr) {
  TXRMethodCall out(method);
  if (write) write(out);
  out.EndParams();
  TXRMethodCall in;
  in.GetXMLDocument().Parse(out.GetOutput(), false);
  TXMLElement* root = in.GetXMLDocument().GetRoot();
  in.SetMethodName(root->FindChild("methodName")->GetText());
  in.SetXmlParamSource(root->FindChild("params"));
  TXRMethodResponse response;
  response.BeginParams();
  manager.HandleMethodCall(nullptr, &in, &response);
  response.EndParams();
  return std::make_unique<Answer>(response.GetOutput());
}

}  // namespace managertest
