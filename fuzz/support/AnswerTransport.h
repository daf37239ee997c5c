// A transport whose every call is answered with one fixed text, read as the
// HTTP transport reads the service's answer: the method response, and a
// fault rebuilt into the service's exception. It lets a harness drive the
// monitor's proxies over answers the fuzzer writes.
#pragma once

#include <string>

#include "foundation/errors/OVException.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRTransport.h"

namespace fuzz {

class AnswerTransport : public TXRTransport {
 public:
  explicit AnswerTransport(std::string answer) : answer_(std::move(answer)) {}
  void Perform(TXRMethodCall*, TXRMethodResponse* response, int) override {
    response->Deserialize(answer_.c_str());
    if (!response->IsFault()) return;
    if (response->GetFaultString().IsEmpty()) throw OVException(0);
    throw TXRException::FromXML(response->GetFaultString());
  }

 private:
  std::string answer_;
};

}  // namespace fuzz
