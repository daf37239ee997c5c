// The XML document model: whole and piecewise parses, file loads, path
// lookups and the writer.
//
// Input: selector byte (bit 0: namespace processing), lookup path NUL
// document. Checked beyond the sanitizers: a document that parses without
// namespace processing is written in a form that parses again
// into the same elements, attributes and leaf texts; a file load (in pieces)
// and a parse of the whole text agree; feeding the text in pieces agrees with
// feeding it whole.
#include <cstring>
#include <string>

#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Line ends inside a text do not survive the writer exactly: a CR LF pair is
// written as one line feed, as the parser would have read it from a file.
std::string NormalizedText(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    if (p[0] == '\r' && p[1] == '\n') continue;
    out += *p;
  }
  return out;
}

// Same element names and attributes throughout, same texts in elements
// without children. (The writer puts line feeds between children, which the
// next parse adds to the parent's text, so mixed content is not compared.)
bool SameTree(const TXMLElement* a, const TXMLElement* b, CStr& why) {
  if (!a->name.Equals(b->name.text)) {
    why = CStr::FromFormat("element %s became %s", a->name.text, b->name.text);
    return false;
  }
  auto& aAttributes = const_cast<TXMLElement*>(a)->attributes;
  auto& bAttributes = const_cast<TXMLElement*>(b)->attributes;
  if (aAttributes.GetCount() != bAttributes.GetCount()) {
    why = CStr::FromFormat("attributes of %s", a->name.text);
    return false;
  }
  for (TXMLAttribute* x = aAttributes.GetFirst(); x != nullptr; x = aAttributes.GetNext(x)) {
    const char* value = b->GetAttribute(x->name.text, nullptr);
    if (value == nullptr || NormalizedText(value) != NormalizedText(x->value.text)) {
      aAttributes.EndIteration();
      why = CStr::FromFormat("attribute %s of %s", x->name.text, a->name.text);
      return false;
    }
  }
  auto& aChildren = const_cast<TXMLElement*>(a)->children;
  auto& bChildren = const_cast<TXMLElement*>(b)->children;
  if (aChildren.GetCount() != bChildren.GetCount()) {
    why = CStr::FromFormat("children of %s", a->name.text);
    return false;
  }
  if (aChildren.GetCount() == 0 && NormalizedText(a->GetText()) != NormalizedText(b->GetText())) {
    why = CStr::FromFormat("text of %s", a->name.text);
    return false;
  }
  TXMLElement* y = bChildren.GetFirst();
  for (TXMLElement* x = aChildren.GetFirst(); x != nullptr; x = aChildren.GetNext(x), y = bChildren.GetNext(y)) {
    if (!SameTree(x, y, why)) {
      aChildren.EndIteration();
      bChildren.EndIteration();
      return false;
    }
  }
  return true;
}

void CheckWrittenForm(const TXMLDocument& document) {
  if (document.GetRoot() == nullptr) return;
  const CStr written = document.WriteToString();
  TXMLDocument again;
  FUZZ_CHECK(again.Parse(written, false) == 1, "written document does not parse: %s\n%s",
             again.GetErrorString(), static_cast<const char*>(written));
  CStr why;
  FUZZ_CHECK(SameTree(document.GetRoot(), again.GetRoot(), why), "written document reads differently: %s",
             static_cast<const char*>(why));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  const bool namespaces = (selector & 1) != 0;
  fuzz::Parts parts(data, size);
  const std::string path = parts.Next();
  const std::string text = parts.Next();

  TXMLDocument document;
  const int status = document.Parse(text.c_str(), namespaces);
  document.GetErrorString();
  // Lookups run on whatever was built, also before a parse error.
  document.FindElementByPath(path.c_str());
  if (TXMLElement* root = document.GetRoot()) {
    TXMLElement* found = document.FindElement(root, path.c_str());
    if (found != nullptr) {
      found->GetAttribute(path.c_str(), nullptr);
      TXMLElement::FindChild(found, path.c_str());
    }
    root->GetSerializedSize();
  }
  // Namespaced names are held as URI and local name run together, which
  // only paths read; documents that are written again are read without. The
  // writer keeps names as they are, and expat takes some characters as name
  // characters in Latin-1 that it refuses in UTF-8 (U+00AA): documents in
  // another encoding are not compared.
  if (status == 1 && !namespaces && IsValidUTF8(text.c_str()) && text.find("encoding") == std::string::npos)
    CheckWrittenForm(document);

  // The same text in pieces: cut where the selector says.
  const size_t cut = text.empty() ? 0 : (selector * 7919u) % text.size();
  TXMLDocument pieces;
  pieces.Reset(namespaces);
  int pieceStatus = pieces.ParseChunk(text.substr(0, cut).c_str());
  if (pieceStatus == 1) pieceStatus = pieces.ParseChunk(text.c_str() + cut);
  const int finished = pieces.FinishParse();
  if (pieceStatus == 1) pieceStatus = finished;
  FUZZ_CHECK((pieceStatus == 1) == (status == 1), "a parse in two pieces (cut at %zu) gives %d, whole %d", cut,
             pieceStatus, status);

  // A file holds the same text; its load always processes namespaces.
  TXMLDocument loaded;
  const bool fileParsed = loaded.LoadFromFile(fuzz::WriteRunFile("document.xml", text).c_str());
  if (namespaces) {
    FUZZ_CHECK(fileParsed == (status == 1), "a file load gives %d, a parse %d", fileParsed, status);
    if (fileParsed && status == 1) {
      CStr why;
      FUZZ_CHECK(SameTree(document.GetRoot(), loaded.GetRoot(), why), "a file load reads differently: %s",
                 static_cast<const char*>(why));
    }
  }
  return 0;
}
