// A page of an S3 bucket listing (ListBucketResult) as the storage request
// reads it from the store's answer: the direct reader, checked against the
// generic reader on every text it takes, and the two together as the
// listing reads a page.
//
// Input: the answer's body. Checked beyond the sanitizers: a text the direct
// reader takes is taken by the generic reader too, to the same page (the
// truncation flag and every item's kind and four texts, in order); reading
// a page fails only with the documented codes.
#include <string>

#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "net/S3ListingPage.h"

namespace {

std::string Fields(const S3ListingPage& page) {
  std::string out(page.truncated ? "truncated\n" : "complete\n");
  for (const S3ListedItem& item : page.items) {
    out += item.isPrefix ? 'p' : 'o';
    for (const std::string* text : {&item.key, &item.modified, &item.size, &item.etag}) {
      out += std::to_string(text->size()) + ':' + *text;
    }
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CStr text = fuzz::BytesToCStr(std::string(reinterpret_cast<const char*>(data), size));
  S3ListingPage direct;
  const bool taken = ReadS3ListingPageDirect(text, direct);
  S3ListingPage generic;
  try {
    ReadS3ListingPageTree(text, generic);
  } catch (OVException& e) {
    FUZZ_CHECK(!taken, "the direct reader took a page the generic reader refuses: %s",
               static_cast<const char*>(e.GetChainText()));
    FUZZ_CHECK(e.GetCode() == xXMLParseFailed || e.GetCode() == xBadXML, "unexpected failure %d %s", e.GetCode(),
               static_cast<const char*>(e.GetErrorDetails()));
  }
  if (taken) {
    FUZZ_CHECK(Fields(direct) == Fields(generic), "the readers differ:\n%s\n%s", Fields(direct).c_str(),
               Fields(generic).c_str());
  }
  S3ListingPage page;
  try {
    ReadS3ListingPage(text, page);
  } catch (OVException& e) {
    FUZZ_CHECK(!taken, "a page the direct reader takes fails: %s", static_cast<const char*>(e.GetChainText()));
  }
  return 0;
}
