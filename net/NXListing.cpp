// The listing and container operations of NXRequest.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/NXRequest.h"

namespace {

// The store writes names into its XML listings unescaped, but XML cannot
// carry most control characters even as character references, so a single
// such name would make the whole listing unreadable. They travel through the
// parser as the noncharacters U+FDD0 + byte (reserved for internal use, never
// part of a real name) and are turned back afterwards. A carriage return
// would be folded into a line feed by the parser; as a reference it survives.
bool IsControlByteXMLRefuses(unsigned char c) {
  return c != 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

CStr PrepareListingForParser(const CStr& body) {
  const char* text = body;
  const int length = body.Len();
  int special = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || IsControlByteXMLRefuses(c)) ++special;
  }
  if (special == 0) return body;
  CStr out;
  out.Reserve(length + special * 10 + 1);
  int runStart = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\r' && !IsControlByteXMLRefuses(c)) continue;
    out.AppendBytes(text + runStart, i - runStart);
    if (c == '\r') {
      out += "&#x0d;";
    } else {
      char reference[16];
      snprintf(reference, sizeof reference, "&#x%X;", 0xFDD0 + c);
      out += reference;
    }
    runStart = i + 1;
  }
  out.AppendBytes(text + runStart, length - runStart);
  return out;
}

// U+FDD0..U+FDEF in UTF-8 are EF B7 90..AF.
CStr RestoreControlBytes(const char* text) {
  if (strstr(text, "\xEF\xB7") == nullptr) return CStr(text);
  CStr out;
  const char* p = text;
  while (*p != 0) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] == 0xEF && u[1] == 0xB7 && u[2] >= 0x90 && u[2] <= 0xAF) {
      out += static_cast<char>(u[2] - 0x90);
      p += 3;
    } else {
      out += *p;
      ++p;
    }
  }
  return out;
}

// Parses a listing answer; the message of a failure as the caller names it.
void ParseListing(TXMLDocument& document, const CStr& body, const char* failureFormat) {
  if (document.Parse(PrepareListingForParser(body), false) != 1) {
    OV_THROW_FORMAT(xXMLParseFailed, failureFormat, document.GetErrorString());
  }
  if (document.GetRoot() == nullptr) OV_THROW(xBadXML, "Missing root element");
}

}  // namespace

void NXRequest::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* markerInOut,
                                int maxCount, const char* /*delimiter*/) {
  try {
    CStr marker;
    if (markerInOut != nullptr) marker = *markerInOut;
    const int pageLimit = maxCount >= kListingPageSize ? maxCount : kListingPageSize;
    const CStr containerPath = BuildContainerPath();
    const CStr encodedPrefix = URLEncode(prefix, true, true, kURLSafeCharacters);
    int reported = 0;
    int64 listedBytes = 0;
    bool goOn = true;
    bool morePages = false;

    do {
      NXCall call;
      call.method = TamberHTTP::kGet;
      call.path.Format("%s?format=xml&limit=%d&marker=%s&prefix=%s", static_cast<const char*>(containerPath),
                       pageLimit, static_cast<const char*>(URLEncode(marker, true, true, kURLSafeCharacters)),
                       static_cast<const char*>(encodedPrefix));
      call.stallTimeout = 20;
      HTTPResult result;
      RunAttemptLoop(call, result);
      ThrowIfNotSuccess(result);
      listedBytes += result.body.Len();

      TXMLDocument document;
      ParseListing(document, result.body, "XML Parse Error: %s");
      TXMLElement* root = document.GetRoot();
      int pageCount = 0;
      const CStr pageMarker = marker;
      for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
        if (!child->name.Equals("object")) continue;
        ++pageCount;
        const TXMLElement* name = child->FindChild("name");
        const TXMLElement* modified = child->FindChild("last_modified");
        const TXMLElement* bytes = child->FindChild("bytes");
        const TXMLElement* hash = child->FindChild("hash");
        if (name == nullptr) continue;
        // Every named entry moves the marker, so the next page starts after
        // it even when the entry itself could not be reported.
        marker = RestoreControlBytes(name->GetText());
        if (modified == nullptr || bytes == nullptr || hash == nullptr) continue;
        ++reported;
        goOn = callback(false, marker, strtoll(bytes->GetText(), nullptr, 10), ParseISO8601Time(modified->GetText()),
                        hash->GetText(), userData);
        if (!goOn) {
          root->children.EndIteration();
          break;
        }
      }
      // A full page whose entries named nothing would be asked for again
      // for ever.
      morePages = pageCount == kListingPageSize && goOn && (maxCount == 0 || reported < maxCount) &&
                  !marker.EqualsCStr(pageMarker);
      // A page that was not full and was reported whole ends the listing:
      // nothing is left to go on from.
      if (pageCount < pageLimit && goOn) marker.Empty();
    } while (morePages);

    ReportBandwidth(kBandwidthRead, listedBytes);
    if (markerInOut != nullptr) *markerInOut = marker;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

FoundFileList* NXRequest::GetBucketList() {
  FoundFileList* list = new FoundFileList();
  try {
    NXCall call;
    call.method = TamberHTTP::kGet;
    call.path = GetStoragePath();
    call.path += "?format=xml";
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);

    TXMLDocument document;
    ParseListing(document, result.body, "%s");
    TXMLElement* root = document.GetRoot();
    for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
      if (!child->name.Equals("container")) continue;
      const TXMLElement* name = child->FindChild("name");
      const TXMLElement* bytes = child->FindChild("bytes");
      const TXMLElement* count = child->FindChild("count");
      if (name == nullptr || bytes == nullptr || count == nullptr) continue;
      TFoundFile* entry =
          new TFoundFile(RestoreControlBytes(name->GetText()), false, strtoll(bytes->GetText(), nullptr, 10), 0);
      const long long objects = strtoll(count->GetText(), nullptr, 10);
      entry->nLinks = static_cast<int32>(objects > INT_MAX ? INT_MAX : (objects < 0 ? 0 : objects));
      list->AddTail(entry);
    }
  } catch (OVException& e) {
    delete list;
    OV_RETHROW(e);
  }
  return list;
}

bool NXRequest::CheckBucketExists(const char* name) {
  try {
    FoundFileList* list = GetBucketList();
    bool found = false;
    for (TFoundFile* entry = list->GetFirst(); entry != nullptr; entry = list->GetNext(entry)) {
      if (strcmp(entry->name, name != nullptr ? name : "") == 0) {
        found = true;
        list->EndIteration();
        break;
      }
    }
    delete list;
    return found;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool NXRequest::IsBucketUS(const char*) { return true; }

void NXRequest::CreateAndSetBucket(const char* name, const char*) {
  try {
    SetBucket(name, true);
    NXCall call;
    call.method = TamberHTTP::kPut;
    call.path = BuildContainerPath();
    call.stallTimeout = 180;
    call.contentLength = 0;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void NXRequest::DeleteEmptyBucket() {
  try {
    DeletePath(BuildContainerPath());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool NXRequest::DeleteBucketAndContents(const char* name) {
  try {
    if (!CheckBucketExists(name)) return false;
    SetBucket(name, true);
    GetObjectListCB("", OnFoundDeleteNXObject, this, nullptr, 0, nullptr);
    DeleteEmptyBucket();
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OnFoundDeleteNXObject(bool, const char* name, int64, int64, const char*, void* request) {
  try {
    DeleteObjectWithRetries(*static_cast<NXRequest*>(request), name);
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
