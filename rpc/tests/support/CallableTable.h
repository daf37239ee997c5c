// Calls made the way the monitor makes them: the request written by the
// proxy's TXRMethodCall, parsed as the service reads it, answered by the
// callable, and the answer (or the fault) parsed as the proxy reads it; and
// a stand-in for the service host's handle table of callables.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRCallable.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"

namespace rpctest {

// The answer to one call, as the monitor's proxy sees it.
struct CallAnswer {
  bool fault = false;
  int faultCode = 0;
  std::string faultString;
  std::string output;  // the response text (the fault form for a fault)
  std::unique_ptr<TXRMethodResponse> parsed;  // null for a fault
};

// Writes the request (objectHandle first when handle is not 0, then what
// params adds), parses it as the service does, lets serve answer it and
// parses the answer.
inline CallAnswer CallWith(const char* method, int handle, const std::function<void(TXRMethodCall&)>& params,
                           const std::function<void(TXRMethodCall*, TXRMethodResponse*)>& serve) {
  TXRMethodCall request(method);
  if (handle != 0) request.AddParamInt("objectHandle", handle);
  if (params) params(request);
  request.EndParams();

  TXRMethodCall call;
  TXMLDocument& document = call.GetXMLDocument();
  EXPECT_EQ(1, document.Parse(request.GetOutput(), false));
  TXMLElement* root = document.GetRoot();
  call.SetMethodName(root->FindChild("methodName")->GetText());
  call.SetXmlParamSource(root->FindChild("params"));
  TXRMethodResponse response;
  response.BeginParams();
  CallAnswer a;
  try {
    serve(&call, &response);
    response.EndParams();
  } catch (const OVException& e) {
    TXRMethodResponse fault;
    fault.SetFaultFromException(e);
    a.fault = true;
    a.faultCode = e.GetCode();
    a.faultString = testenv::ErrorDetails(e);
    a.output = std::string(static_cast<const char*>(fault.GetOutput()), fault.GetOutput().Len());
    return a;
  }
  a.output = std::string(static_cast<const char*>(response.GetOutput()), response.GetOutput().Len());
  a.parsed = std::make_unique<TXRMethodResponse>();
  a.parsed->Deserialize(a.output.c_str());
  return a;
}

// CallWith answered by one object.
inline CallAnswer CallObject(TXRCallable& object, const char* method,
                             const std::function<void(TXRMethodCall&)>& params = nullptr,
                             TXRDispatcher* dispatcher = nullptr, int handle = 42) {
  return CallWith(method, handle, params, [&](TXRMethodCall* call, TXRMethodResponse* response) {
    object.HandleMethodCall(dispatcher, call, response);
  });
}

class CallableTable {
 public:
  // Installs the table as the process's deferred-delete hook.
  CallableTable() {
    Current() = this;
    SetTXRDeferredDeleteHook(&DeferDelete);
  }
  ~CallableTable() {
    SetTXRDeferredDeleteHook(nullptr);
    Current() = nullptr;
  }
  CallableTable(const CallableTable&) = delete;
  CallableTable& operator=(const CallableTable&) = delete;

  // The register hook of the entry methods ("backupsel.Create", ...).
  static int Register(TXRDispatcher*, TXRCallable* callable) {
    CallableTable* table = Current();
    const int handle = table->nextHandle_++;
    table->objects_[handle].reset(callable);
    return handle;
  }

  TXRCallable* Find(int handle) {
    auto found = objects_.find(handle);
    return found != objects_.end() ? found->second.get() : nullptr;
  }
  size_t PendingDeletes() const { return pendingDelete_.size(); }

  using Answer = CallAnswer;

  // One call. entry, when given, serves an entry method (no object);
  // otherwise the object of handle answers. Objects handed to the
  // deferred-delete hook are deleted after the answer, as the dispatcher
  // does.
  using Entry = std::function<void(TXRMethodCall*, TXRMethodResponse*)>;
  Answer Call(const char* method, int handle, const std::function<void(TXRMethodCall&)>& params,
              const Entry& entry = nullptr) {
    Answer a = CallWith(method, entry ? 0 : handle, params, [&](TXRMethodCall* call, TXRMethodResponse* response) {
      if (entry) {
        entry(call, response);
        return;
      }
      TXRCallable* object = Find(call->GetParamInt("objectHandle"));
      if (object == nullptr) OV_THROW(xBadObjectHandle, "no such object");
      object->HandleMethodCall(nullptr, call, response);
    });
    pendingDelete_.clear();
    return a;
  }

 private:
  static CallableTable*& Current() {
    static CallableTable* current = nullptr;
    return current;
  }
  static void DeferDelete(TXRDispatcher*, TXRCallable* callable) {
    CallableTable* table = Current();
    for (auto it = table->objects_.begin(); it != table->objects_.end(); ++it) {
      if (it->second.get() != callable) continue;
      table->pendingDelete_.push_back(std::move(it->second));
      table->objects_.erase(it);
      return;
    }
  }

  std::map<int, std::unique_ptr<TXRCallable>> objects_;
  std::vector<std::unique_ptr<TXRCallable>> pendingDelete_;
  int nextHandle_ = 1;
};

}  // namespace rpctest
