// A listing answer of the service read straight into a DirectoryList.
//
// A folder of a million files comes to the monitor as a method response of
// about a gigabyte of XML; the generic reader builds a tree of some thirty
// elements a file before the listing picks its fields out of it, and that
// tree was most of the monitor's time in a restore of a large folder. This
// reader takes the fields as the parser meets them.
//
// It takes only the form the service writes: a method response whose one
// "return" parameter is an array of structs of the six listing members
// (DirectoryList::SerializeTo), element names as written, no other
// parameter, member or attribute. Anything else (a fault, a foreign peer's
// variant, text that does not parse) it leaves to the generic reader, so
// faults, errors and the reading of other forms stay that reader's alone:
// for every text it takes, the listing equals what the generic reader
// makes of it.
//
// Thread rule: none of its own; any thread. Never throws an OVException;
// allocation failures throw std::bad_alloc.
#pragma once

#include <memory>

class DirectoryList;

// The listing of a whole method-response text (NUL-terminated, read up to
// its first NUL as the generic reader does), or null when the text is not in
// the service's plain form. The caller owns the listing.
std::unique_ptr<DirectoryList> ReadDirectoryListAnswer(const char* text);
