/*
 * Turns lists of changed directories into channel messages and reads such messages back. Both
 * directions put paths through IsDiskDirectoryPath, so the writer leaves out what the reader would
 * refuse. BuildPathsMessages fills one message at a time and starts the next when a limit would be
 * passed; ParsePathsMessage checks the limits first and only then hands on paths. No state is kept
 * between calls.
 */
#include "sync/VigiloPathsMessage.h"

#include <cstring>

#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"
#include "sync/SyncUtil.h"

namespace {

constexpr const char* kClose = "</paths>";

CStr OpenTag(const char* channel) {
  CStr out("<paths channel='");
  out += XMLEncode(channel != nullptr ? channel : "");
  out += "'>";
  return out;
}

}  // namespace

bool IsDiskDirectoryPath(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  for (const char* p = path; *p != 0; ++p) {
    // Without the cast, the bytes of non-ASCII UTF-8 names would be negative where char is signed,
    // and such names would be refused.
    if (static_cast<unsigned char>(*p) < 0x20) return false;
  }
  if (path[1] == 0) return true;
  const char* name = path + 1;
  // In "/a/" the first pass takes "a"; the second finds length 0 with no slash left and accepts.
  // In "/a//b" the second pass also has length 0, but a slash follows, so the empty name goes to
  // IsSafeLocalName.
  for (;;) {
    const char* end = std::strchr(name, '/');
    const int length = end != nullptr ? static_cast<int>(end - name) : static_cast<int>(std::strlen(name));
    // A folder's path may end in one '/'.
    if (length == 0 && end == nullptr) return true;
    if (!SyncUtil::IsSafeLocalName(name, length)) return false;
    if (end == nullptr) return true;
    name = end + 1;
  }
}

std::vector<CStr> BuildPathsMessages(const char* channel, const TamberStringArray& paths) {
  std::vector<CStr> messages;
  const CStr open = OpenTag(channel);
  CStr current = open;
  int inCurrent = 0;
  for (int i = 0; i < paths.GetCount(); ++i) {
    const CStr& path = *paths.GetAt(i);
    if (std::strncmp(path, kVersionArchivePrefix, std::strlen(kVersionArchivePrefix)) == 0) continue;
    // Every peer would drop it, and with XML's repairs it might even read
    // back as another path.
    if (!IsDiskDirectoryPath(path)) {
      OV_DEBUG_PRINT(3, "Sync: Not announcing \"%s\": no path of the disk", static_cast<const char*>(path));
      continue;
    }
    CStr element("<path>");
    element += XMLEncode(path);
    element += "</path>";
    // Measured against a message holding nothing else: a path that fails here fits in no message,
    // and splitting could not help it.
    if (open.Len() + element.Len() + static_cast<int>(std::strlen(kClose)) > kMaxPathsMessageBytes) {
      OV_DEBUG_PRINT(3, "Sync: Directory path too long to announce: %s", static_cast<const char*>(path));
      continue;
    }
    // The check above guarantees room in a message that has no path yet, so no empty message is
    // closed here. 515 short paths are split into 256, 256 and 3.
    if (inCurrent == kMaxPathsPerMessage ||
        current.Len() + element.Len() + static_cast<int>(std::strlen(kClose)) > kMaxPathsMessageBytes) {
      current += kClose;
      messages.push_back(current);
      current = open;
      inCurrent = 0;
    }
    current += element;
    ++inCurrent;
  }
  current += kClose;
  messages.push_back(current);
  return messages;
}

bool ParsePathsMessage(const char* text, PathsMessage* out) {
  if (text == nullptr || out == nullptr) return false;
  if (std::strlen(text) > static_cast<size_t>(kMaxPathsMessageBytes)) {
    OV_DEBUG_PRINT(3, "Sync: Dropped an oversized remote file change notification.");
    return false;
  }
  TXMLDocument document;
  if (document.Parse(text, false) != 1 || document.GetRoot() == nullptr) {
    // A line break first is what the gateway's own notices look like.
    if (text[0] == '\n' || text[0] == '\r') {
      OV_DEBUG_PRINT(3, "Sync: Received an incorrectly-formatted file change notification from the gateway: \"%s\"",
                     text);
    } else {
      OV_DEBUG_PRINT(2,
                     "Sync: Received an incorrectly-formatted remote file change notification. Please update all "
                     "your clients to the latest version.");
    }
    return false;
  }
  TXMLElement* root = document.GetRoot();
  int children = 0;
  // Counted in a pass of its own, so that a refusal leaves *out untouched.
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
    ++children;
  }
  if (children > kMaxPathsPerMessage) {
    OV_DEBUG_PRINT(3, "Sync: Dropped a remote file change notification naming %d paths.", children);
    return false;
  }
  // Replaces the channel but adds to the paths and the count already in *out, so a caller who
  // wants this message alone passes a fresh PathsMessage.
  out->channel = root->GetAttribute("channel", "");
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
    if (IsDiskDirectoryPath(child->GetText())) {
      out->paths.Add(child->GetText());
    } else {
      ++out->rejectedPaths;
      OV_DEBUG_PRINT(3, "Sync: Ignored a remote change notification path that is no path of the disk: \"%s\"",
                     child->GetText());
    }
  }
  return true;
}
