#include "drive/webdav/DAVHeaderParsers.h"

#include <cstring>
#include <string>

#include "drive/http/DAVClient.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Far beyond any file and far from overflow when a length is added.
constexpr int64 kLargestRangeNumber = int64(1) << 62;

// Reads decimal digits at *p; false without one or past the bound.
bool ReadNumber(const char*& p, int64* out) {
  if (*p < '0' || *p > '9') return false;
  int64 value = 0;
  while (*p >= '0' && *p <= '9') {
    const int digit = *p - '0';
    if (value > (kLargestRangeNumber - digit) / 10) return false;
    value = value * 10 + digit;
    ++p;
  }
  *out = value;
  return true;
}

int HeaderHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* TextAt(const TXMLDocument& doc, const char* path) {
  const TXMLElement* element = doc.FindElementByPath(path);
  if (element == nullptr || *element->GetText() == 0) return nullptr;
  return element->GetText();
}

}  // namespace

bool ParseRangeHeader(const char* value, DAVByteRange* range) {
  if (value == nullptr) return false;
  const char* equals = std::strchr(value, '=');
  if (equals == nullptr || std::strchr(value, ',') != nullptr || equals[1] == '-') return false;
  const char* p = equals + 1;
  int64 start = 0;
  if (!ReadNumber(p, &start)) return false;
  if (*p != '-') return false;
  ++p;
  int64 end = 0;
  if (*p != 0 && !ReadNumber(p, &end)) return false;
  // "bytes=5-2" names no bytes; sending its negative length as a range
  // would write a Content-Range that ends before it starts.
  if (end != 0 && end < start) return false;
  range->start = start;
  range->length = end != 0 ? end - start + 1 : -1;
  return true;
}

DAVDestinationFault ParseDestinationHeader(const char* value, DAVDestination* destination) {
  if (value == nullptr) return kDestinationNotAbsolute;
  const size_t length = std::strlen(value);
  // Cutting a long Destination short would move the file somewhere the
  // client never named.
  if (length > static_cast<size_t>(DAVClient::kMaxTargetLength)) return kDestinationBadPath;
  const char* scheme = std::strstr(value, "://");
  if (scheme == nullptr) return kDestinationNotAbsolute;
  const char* hostStart = scheme + 3;
  const char* slash = std::strchr(hostStart, '/');
  if (slash == nullptr) return kDestinationNoPath;
  destination->host = CStr(std::string(hostStart, static_cast<size_t>(slash - hostStart)).c_str());

  // As a request target: '//' becomes '/', the query goes, then decoding
  // (no '+' for spaces; a '%' without two characters after it ends the
  // text, a foreign digit counts as 0).
  std::string path;
  path.reserve(std::strlen(slash));
  for (const char* p = slash; *p != 0 && *p != '?' && *p != '#'; ++p) {
    if (*p == '/' && p[1] == '/') continue;
    path.push_back(*p);
  }
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '%') {
      if (i + 2 >= path.size()) break;
      const int high = HeaderHexValue(path[i + 1]);
      const int low = HeaderHexValue(path[i + 2]);
      decoded.push_back(static_cast<char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low)));
      i += 3;
    } else {
      decoded.push_back(path[i++]);
    }
  }
  // A NUL would cut the path short of what the client named; bytes that
  // are no UTF-8 would name another file after any conversion.
  if (decoded.find('\0') != std::string::npos || !IsValidUTF8(decoded.c_str())) return kDestinationBadPath;
  destination->namedDirectory = decoded.size() > 1 && decoded.back() == '/';
  if (destination->namedDirectory) decoded.pop_back();
  if (decoded == "/") decoded.clear();
  destination->path = CStr(decoded.c_str());
  return kDestinationOK;
}

bool ParsePropPatchBody(const char* body, DAVPropPatch* patch) {
  if (body == nullptr) return false;
  TXMLDocument doc;
  if (doc.Parse(body, true) != 1) return false;
  static const char kSet[] = "DAV:propertyupdate\\DAV:set\\DAV:prop\\urn:schemas-microsoft-com:";
  const std::string prefix(kSet);
  if (const char* text = TextAt(doc, (prefix + "Win32LastModifiedTime").c_str()))
    patch->modifiedTime = ParseRFC1123Date(text);
  if (const char* text = TextAt(doc, (prefix + "Win32CreationTime").c_str()))
    patch->creationTime = ParseRFC1123Date(text);
  if (const char* text = TextAt(doc, (prefix + "Win32FileAttributes").c_str())) {
    uint32 bits = 0;
    int digits = 0;
    const char* p = text;
    while (*p == ' ') ++p;
    for (; HeaderHexValue(*p) >= 0; ++p, ++digits) bits = (bits << 4) | static_cast<uint32>(HeaderHexValue(*p));
    while (*p == ' ') ++p;
    // More than eight digits would lose the high ones; a foreign tail
    // means the client sent something else.
    if (digits > 0 && digits <= 8 && *p == 0) {
      patch->hasAttributes = true;
      patch->attributes = bits;
    }
  }
  return true;
}

bool IsPropFindBodyValid(const char* body, int64 length) {
  if (body == nullptr || length <= 0) return true;
  // A body of blanks is no body.
  const char* p = body;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (p - body >= length) return true;
  // The text ends at its first NUL: a body with one inside is not XML.
  if (static_cast<int64>(std::strlen(body)) != length) return false;
  TXMLDocument doc;
  if (doc.Parse(body, true) != 1) return false;
  TXMLElement* root = doc.GetRoot();
  if (root == nullptr || std::strcmp(root->name.text, "DAV:propfind") != 0) return false;
  return root->FindChild("DAV:prop") != nullptr || root->FindChild("DAV:allprop") != nullptr ||
         root->FindChild("DAV:propname") != nullptr;
}

void AppendUrlEncodedPath(std::string& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  static const char kKept[] = "-_.!~*'()/";
  if (text == nullptr) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr(kKept, c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

CStr UrlEncodePath(const char* text) {
  std::string out;
  AppendUrlEncodedPath(out, text);
  return CStr(out.c_str());
}
