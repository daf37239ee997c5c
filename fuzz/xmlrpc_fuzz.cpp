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

// A value written, read and written again gives the same text. (The first
// writing may differ from the input: CR LF becomes LF.)
void CheckValueWrittenForm(const TXRValue& value) {
  if (!HasPlainNames(value)) return;
  CStr first("<value>");
  value.SerializeTo(first);
  first += "</value>";
  TXMLDocument document;
  FUZZ_CHECK(document.Parse(first, true) == 1, "written value does not parse: %s", document.GetErrorString());
  std::unique_ptr<TXRValue> back(TXRValue::Deserialize(document.GetRoot()));
  CStr second("<value>");
  back->SerializeTo(second);
  second += "</value>";
  TXMLDocument again;
  FUZZ_CHECK(again.Parse(second, true) == 1, "written value does not parse again");
  std::unique_ptr<TXRValue> third(TXRValue::Deserialize(again.GetRoot()));
  CStr written("<value>");
  third->SerializeTo(written);
  written += "</value>";
  FUZZ_CHECK(written.EqualsCStr(second), "a value reads back differently:\n%s\n%s", static_cast<const char*>(second),
             static_cast<const char*>(written));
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
    try {
      std::unique_ptr<TXRValue> value(call.GetParamValue(name));
      CheckValueWrittenForm(*value);
      if (value->GetType() == TXRValue::kArray) {
        TamberStringArray strings(8, 50);
        try {
          value->ToStringArray(strings);
        } catch (OVException&) {
        }
      }
    } catch (OVException&) {
    }
    try {
      call.GetParamString(name);
    } catch (OVException&) {
    }
    try {
      call.GetParamInt(name);
    } catch (OVException&) {
    }
    try {
      call.GetParamInt64(name);
    } catch (OVException&) {
    }
    try {
      call.GetParamBool(name);
    } catch (OVException&) {
    }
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
    CStr written;
    int code = response.GetFaultCode();
    CStr faultText = response.GetFaultString();
    for (int generation = 0; generation < 3; ++generation) {
      TXRMethodResponse forwarded;
      forwarded.SetFault(code, faultText);
      FUZZ_CHECK(generation < 2 || forwarded.GetOutput().EqualsCStr(written), "a fault reads back differently");
      written = forwarded.GetOutput();
      TXRMethodResponse back;
      back.Deserialize(written);
      FUZZ_CHECK(back.IsFault() && back.GetFaultCode() == code, "the fault code changes");
      faultText = back.GetFaultString();
    }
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
  TXRStruct members;
  try {
    members.DeserializeFrom(text.c_str());
  } catch (OVException&) {
    return;
  }
  bool plain = true;
  members.ForEach(MemberHasPlainNames, &plain);
  if (!plain) return;
  const CStr first = members.ToString();
  TXRStruct back;
  back.DeserializeFrom(first);
  const CStr second = back.ToString();
  TXRStruct again;
  again.DeserializeFrom(second);
  FUZZ_CHECK(again.ToString().EqualsCStr(second), "a struct reads back differently");
}

void ReadException(const std::string& text) {
  OVException exception;
  try {
    exception = TXRException::FromXML(text.c_str());
  } catch (OVException&) {
    return;
  }
  exception.GetChainText();
  OVException::GetReportText(2, &exception, "fuzz");
  const CStr first = TXRException::ToXML(exception);
  const OVException back = TXRException::FromXML(first);
  const CStr second = TXRException::ToXML(back);
  const OVException again = TXRException::FromXML(second);
  FUZZ_CHECK(TXRException::ToXML(again).EqualsCStr(second), "an exception reads back differently:\n%s",
             static_cast<const char*>(second));
  FUZZ_CHECK(back.GetCode() == exception.GetCode(), "the exception code changes");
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
