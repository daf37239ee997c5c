// Parsers of the request parts that WebDAV clients and browsers send the
// online-disk server beside the path: the Range and Destination headers and
// the PROPPATCH body. They see bytes from any local program, so each keeps
// to its input's length and never trusts a number it did not bound.
//
// Thread rule: any thread; no shared state. Nothing here throws except
// std::bad_alloc.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

// One byte range of a GET: start, and length (-1: to the end of the file).
struct DAVByteRange {
  int64 start = -1;
  int64 length = -1;
};

// Reads a Range value of the single form "unit=start-[end]". False when the
// header is to be ignored and the whole file sent: no '=', a list (','), a
// suffix range ("=-100"), no digits, no '-' after the start, a number
// beyond 2^62, or an end before the start. An end of 0 or none means to
// the end of the file.
bool ParseRangeHeader(const char* value, DAVByteRange* range);

// Why a Destination header cannot be used.
enum DAVDestinationFault {
  kDestinationOK = 0,
  // No "://": not an absolute URL.
  kDestinationNotAbsolute = 1,
  // Nothing from '/' after the host on.
  kDestinationNoPath = 2,
  // Longer than a request target may be, or its decoded path holds a NUL
  // byte or is not UTF-8: refused as a request path would be.
  kDestinationBadPath = 3,
};

// A Destination split into its host ("name:port" as written) and its
// decoded path, '//' collapsed, query cut off, one trailing '/' removed
// (namedDirectory then set).
struct DAVDestination {
  CStr host;
  CStr path;
  bool namedDirectory = false;
};

// Parses value (may be null: kDestinationNotAbsolute) into destination.
DAVDestinationFault ParseDestinationHeader(const char* value, DAVDestination* destination);

// The Win32 properties a PROPPATCH may set; 0 (times) and hasAttributes
// false stand for "not given".
struct DAVPropPatch {
  int64 modifiedTime = 0;
  int64 creationTime = 0;
  bool hasAttributes = false;
  uint32 attributes = 0;
};

// Reads the set properties Win32LastModifiedTime, Win32CreationTime
// (RFC 1123 dates) and Win32FileAttributes (up to eight hexadecimal digits)
// of a propertyupdate body. A property that does not parse counts as not
// given; false when the body is no XML at all.
bool ParsePropPatchBody(const char* body, DAVPropPatch* patch);

// True when a PROPFIND body (length bytes; may be null) asks for
// properties as the protocol has it: empty, or namespace-well-formed XML
// whose root is DAV:propfind holding a DAV:prop, DAV:allprop or
// DAV:propname.
bool IsPropFindBodyValid(const char* body, int64 length);

// Appends text to out as UrlEncodePath writes it.
void AppendUrlEncodedPath(std::string& out, const char* text);

// UrlEncodePath: every byte but A-Z, a-z, 0-9, "-_.!~*'()" and '/' as '%'
// and two lower-case hexadecimal digits.
CStr UrlEncodePath(const char* text);
