// One page of a bucket listing (ListBucketResult) as the store answered it.
//
// A folder of the online disk is listed from the store a page of up to
// 1,000 objects at a time, and reading each page into the generic XML tree
// (some fifteen elements an object, each with its text copied, before the
// listing picks four texts out of them) was a third of the service's time
// in the first listing of a large folder. The direct reader takes the four
// texts as the parser meets them.
//
// It takes only the form S3 stores write: the elements of ListBucketResult
// and of its Contents, Owner and CommonPrefixes, each field at most once, no
// attributes but namespace declarations, no element inside a field.
//
// Elements are known by their local names, whatever namespace the answer
// declares: Amazon writes its 2006-03-01 document namespace, other stores
// write another one (s3rver's "http://doc.s3.amazonaws.com/2006-03-01/") or
// none, and a prefixed form ("<s3:Key>") names the same element. Anything
// else (another layout, text that does not parse) goes to the generic
// reader, so its errors and its reading of other forms stay as they were:
// for every text the direct reader takes, the page equals the generic
// reader's.
//
// Thread rule: none of its own; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/strings/CStr.h"

class TXMLElement;

struct S3ListedItem {
  bool isPrefix = false;  // a CommonPrefixes entry: key is its Prefix
  std::string key;
  std::string modified;  // LastModified's text
  std::string size;      // Size's text
  std::string etag;      // ETag's text, quotes included
};

struct S3ListingPage {
  bool truncated = false;
  // Objects and common prefixes in the answer's order; a Contents without
  // one of its four fields or a CommonPrefixes without its Prefix is left
  // out.
  std::vector<S3ListedItem> items;
};

// The local name of an element name read without namespace processing:
// the part after its last ':' ("s3:Key" is "Key").
const char* S3LocalName(const char* name);
// The first child of parent (may be null) whose local name is localName,
// ignoring ASCII case as TXMLElement::FindChild does; null when there is
// none.
TXMLElement* FindS3Child(const TXMLElement* parent, const char* localName);
// Whether element (may be null) has exactly that local name.
bool IsS3Element(const TXMLElement* element, const char* localName);

// The page of body (read up to its first NUL) by the direct reader, else by
// the generic one. Throws 10 xXMLParseFailed "XML Parse Error: %s" for text
// that does not parse and xBadXML "Missing ListBucketResult element" for
// another root.
void ReadS3ListingPage(const CStr& body, S3ListingPage& page);

// The two readers on their own (the fuzz harness compares them): the direct
// one answers false when it leaves the text to the generic one.
bool ReadS3ListingPageDirect(const char* body, S3ListingPage& page);
void ReadS3ListingPageTree(const CStr& body, S3ListingPage& page);
