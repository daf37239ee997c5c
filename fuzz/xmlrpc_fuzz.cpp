// The XML-RPC readers: the parameters of a call, a response with its fault,
// a struct text and the XML form of an exception.
//
// Input: one XML text, given to every reader. Checked beyond the sanitizers:
// whatever a reader takes in is written in a form that reads back and then
// writes the same again (values, structs, faults, exceptions).
#include <memory>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"

namespace {

// Member names are written as they are (the program's own names are plain
// words), so only values whose names need no escaping can be written back.
bool HasPlainNames(const TXRValue& value);

bool MemberHasPlainNames(TXRStructMember* member, void* plain) {
  if (NeedsXMLEncoding(member->name) || !HasPlainNames(*member->value)) *static_cast<bool*>(plain) = false;
  return *static_cast<bool*>(plain);
}

bool HasPlainNames(const TXRValue& value) {
  bool plain = true;
  if (value.GetType() == TXRValue::kStruct) {
    value.GetStruct()->ForEach(MemberHasPlainNames, &plain);
  } else if (value.GetType() == TXRValue::kArray) {
    for (int i = 0; plain && i < value.GetArray()->Count(); ++i) plain = HasPlainNames(*value.GetArray()->GetAt(i));
  }
  return plain;
}

CStr ValueText(const TXRValue& value) {
  CStr text("<value>");
  value.SerializeTo(text);
  text += "</value>";
  return text;
}

std::unique_ptr<TXRValue> ReadValue(const CStr& text) {
  TXMLDocument document;
  if (document.Parse(text, true) != 1) OV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
  return std::unique_ptr<TXRValue>(TXRValue::Deserialize(document.GetRoot()));
}

// A value read from outside travels on in the writer's form.
void CheckValueWrittenForm(const TXRValue& value) {
  if (!HasPlainNames(value)) return;
  fuzz::CheckRoundTrip("value", ValueText(value), ReadValue, ValueText);
}

void ReadCall(const std::string& text) {
  TXRMethodCall call;
  TXMLDocument& document = call.GetXMLDocument();
  if (document.Parse(text.c_str(), true) != 1 || document.GetRoot() == nullptr) return;
  try {
    call.SetXmlParamSource(document.GetRoot()->FindChild("params"));
  } catch (OVException&) {
    return;
  }
  auto& params = call.GetXmlParamSource()->children;
  for (TXMLElement* param = params.GetFirst(); param != nullptr; param = params.GetNext(param)) {
    const char* name = param->GetAttribute("name", nullptr);
    if (name == nullptr) continue;
    // Each typed reader on its own: any of them may refuse the value.
    fuzz::RunOperations(
        {
            [&] {
              std::unique_ptr<TXRValue> value(call.GetParamValue(name));
              CheckValueWrittenForm(*value);
              TamberStringArray strings(8, 50);
              if (value->GetType() == TXRValue::kArray) value->ToStringArray(strings);
            },
            [&] { call.GetParamString(name); },
            [&] { call.GetParamInt(name); },
            [&] { call.GetParamInt64(name); },
            [&] { call.GetParamBool(name); },
        },
        0);
  }
}

void ReadResponse(const std::string& text) {
  TXRMethodResponse response;
  try {
    response.Deserialize(text.c_str());
  } catch (OVException&) {
    return;
  }
  if (response.IsFault()) {
    // A fault passed on reads back as the same fault once written.
    fuzz::CheckRoundTrip(
        "fault", fuzz::BytesToCStr(text),
        [](const CStr& written) {
          auto back = std::make_unique<TXRMethodResponse>();
          back->Deserialize(written);
          if (!back->IsFault()) back.reset();
          return back;
        },
        [](const TXRMethodResponse& fault) {
          TXRMethodResponse forwarded;
          forwarded.SetFault(fault.GetFaultCode(), fault.GetFaultString());
          return forwarded.GetOutput();
        });
    return;
  }
  if (response.ContainsParam("return")) {
    try {
      std::unique_ptr<TXRValue> value(response.GetParamValue("return"));
      CheckValueWrittenForm(*value);
    } catch (OVException&) {
    }
  }
}

void ReadStruct(const std::string& text) {
  fuzz::CheckRoundTrip(
      "struct", fuzz::BytesToCStr(text),
      [](const CStr& written) {
        auto members = std::make_unique<TXRStruct>();
        members->DeserializeFrom(written);
        bool plain = true;
        members->ForEach(MemberHasPlainNames, &plain);
        if (!plain) members.reset();
        return members;
      },
      [](TXRStruct& members) { return members.ToString(); });
}

void ReadException(const std::string& text) {
  fuzz::CheckRoundTrip(
      "exception", fuzz::BytesToCStr(text),
      [](const CStr& written) {
        auto exception = std::make_unique<OVException>(TXRException::FromXML(written));
        exception->GetChainText();
        OVException::GetReportText(2, exception.get(), "fuzz");
        return exception;
      },
      [](const OVException& exception) { return TXRException::ToXML(exception); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Parts(data, size).Next();
  ReadCall(text);
  ReadResponse(text);
  ReadStruct(text);
  ReadException(text);
  return 0;
}
